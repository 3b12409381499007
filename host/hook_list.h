// A list of functions that one host file calls at a given moment and other files register into
// when the host is loaded, so that the caller names none of them and no two files call each other.
// Registrations run during static initialisation (one thread); the lists are constant-initialised,
// so a registration never finds its list unmade.  Hooks run in the order they registered, which
// follows the link order: none may rely on another's having run.  Included by host/ only.
#pragma once

#include <cstdlib>

namespace zphost {

template <typename... Args>
class HookList {
public:
    using Hook = void (*)(Args...);

    constexpr HookList() = default;
    void Add(Hook hook) {
        if (count_ == Capacity) std::abort(); // more registrations than any list of the host has
        hooks_[count_++] = hook;
    }
    void Run(Args... args) const {
        for (unsigned i = 0; i < count_; ++i) hooks_[i](args...);
    }

private:
    static constexpr unsigned Capacity = 8;
    Hook hooks_[Capacity] = {};
    unsigned count_ = 0;
};

// Registers a hook at load: `const RegisterHook forkHook(AfterForkHooks(), &ForgetParent);`.
struct RegisterHook {
    template <typename List, typename Hook>
    RegisterHook(List &list, Hook hook) {
        list.Add(hook);
    }
};

} // namespace zphost
