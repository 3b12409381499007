// A module of handler procedures for the handler tests, loaded by name ("HANDLERTEST").
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "zorpapi.h"

namespace {

uint16_t ReturnsSeven(void *, void *, void *) { return 7; }

} // namespace

extern "C" {

// A subcommand handler with a known result.
uint16_t FortyTwoHandler(void *, void *, void *) { return 42; }

// An exit handler whose result depends on its arguments: the sum of the two words they point to.
uint16_t SumExit(void *exitArg1, void *exitArg2) {
    return static_cast<uint16_t>(*static_cast<uint16_t *>(exitArg1) + *static_cast<uint16_t *>(exitArg2));
}

// Registers the subcommand handler named by handlerArg1 (by address) from another thread while it
// runs, so that it proves the library's lock is free during the call: it returns the registration's
// result, or 65535 when the registration did not complete within a few seconds.
uint16_t RegisteringHandler(void *handlerArg1, void *, void *) {
    const char *name = static_cast<const char *>(handlerArg1);
    auto result = std::make_shared<std::promise<uint16_t>>();
    std::future<uint16_t> done = result->get_future();
    std::thread([name, result] {
        HandlerEntry block{};
        block.name = name;
        block.procaddr = reinterpret_cast<void *>(&ReturnsSeven);
        result->set_value(ZPSUBCOMREGISTER(&block));
    }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0xFFFF;
    return done.get();
}

} // extern "C"
