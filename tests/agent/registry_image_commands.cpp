// Test-only readers of the registries as they lie in shared memory, for tests that compare a
// registry byte by byte with its state before and after an update.
//   registry-image KIND [PID...] -> "0 <image>": KIND fn, sub, exit or macro; the IDs of the
//                                   processes given are shown as EEEE in the records
//   module-load NAME           -> rc of DosLoadModule (ZORPINIT makes this process the keeper's)
//   registries-erase           -> "0": every registry emptied (handlers must allow any dropper)
//   keeper-sync                -> "0" once the keeper has served every request sent before
#include <cstring>
#include <set>
#include <string>

#include "agent/agent.h"
#include "core/api_bracket.h"
#include "core/arena.h"
#include "core/keeper_channel.h"
#include "core/shared_data.h"
#include "zorpapi.h"

namespace {

struct RegistryShape {
    ZpSelector *segment;
    ZpFarPtr *head;
    uint16_t pointers;    // leading far pointers of a record
    uint16_t pidOffset;   // where a record keeps the registering process's ID (0 = nowhere)
    uint16_t codeOffset;  // where a record keeps a native code address, 8 bytes (0 = nowhere)
    uint16_t imageOffset; // where a record keeps a CountedString of image memory (0 = none)
};

constexpr uint16_t MaskedPid = 0xEEEE;

bool ShapeOf(const std::string &kind, RegistryShape *shape) {
    zorp::SharedData &data = zorp::Shared();
    if (kind == "fn")
        *shape = {&data.functionSegment, &data.functionHead, 4, 18, 20, 0};
    else if (kind == "sub")
        *shape = {&data.subcomSegment, &data.subcomHead, 4, 36, 24, 0};
    else if (kind == "exit")
        *shape = {&data.exitSegment, &data.exitHead, 4, 36, 24, 0};
    else if (kind == "macro")
        *shape = {&data.macroSegment, &data.macroHead, 1, 0, 0, 260};
    else
        return false;
    return true;
}

// The registry with what differs between equal states left out: the selectors (a segment made
// afresh gets another one), the IDs of the processes given, code addresses (each process has its
// own) and where image memory lies; an image's bytes are shown instead.  Every byte in use of the
// segment is shown, in order.
std::string Image(const RegistryShape &shape, const std::set<uint16_t> &maskedPids) {
    const zorp::SharedData &data = zorp::Shared();
    std::string text = "head=" + std::to_string(ZP_OFFSETOF(*shape.head)) +
                       " count=" + std::to_string(shape.segment == &data.macroSegment ? data.macroCount : 0);
    const auto *base = static_cast<const unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(*shape.segment, 0)));
    if (base == nullptr) return text + " none";
    zorp::ArenaHeader header;
    std::memcpy(&header, base, sizeof header);
    std::string bytes(reinterpret_cast<const char *>(base), header.usedBytes);
    std::string images;
    int walked = 0;
    for (ZpFarPtr at = *shape.head; at != 0 && walked < 1000; ++walked) {
        const uint16_t offset = ZP_OFFSETOF(at);
        if (ZP_SELECTOROF(at) != *shape.segment || offset + 4u * shape.pointers > header.usedBytes)
            return text + " badlink@" + std::to_string(offset);
        ZpFarPtr next = 0;
        std::memcpy(&next, base + offset, sizeof next);
        for (uint16_t i = 0; i < shape.pointers; ++i) {
            ZpFarPtr pointer = 0;
            std::memcpy(&pointer, base + offset + 4 * i, sizeof pointer);
            if (pointer != 0 && ZP_SELECTOROF(pointer) != *shape.segment)
                return text + " foreign@" + std::to_string(offset);
            bytes[offset + 4 * i + 2] = bytes[offset + 4 * i + 3] = 0;
        }
        uint16_t pid = 0;
        if (shape.pidOffset != 0) std::memcpy(&pid, base + offset + shape.pidOffset, sizeof pid);
        if (shape.pidOffset != 0 && maskedPids.count(pid) != 0)
            std::memcpy(&bytes[offset + shape.pidOffset], &MaskedPid, sizeof MaskedPid);
        if (shape.codeOffset != 0) std::memset(&bytes[offset + shape.codeOffset], 0, 8);
        if (shape.imageOffset != 0) {
            CountedString image;
            std::memcpy(&image, base + offset + shape.imageOffset, sizeof image);
            bytes[offset + shape.imageOffset + 6] = bytes[offset + shape.imageOffset + 7] = 0;
            const auto *memory = static_cast<const unsigned char *>(ZpFarToPointer(image.pointer));
            if (image.length != 0 && (memory == nullptr || image.length > 0x10000u - ZP_OFFSETOF(image.pointer)))
                return text + " badimage@" + std::to_string(offset);
            images += " " + zpagent::Hex(memory, image.length);
        }
        at = next;
    }
    return text + " used=" + std::to_string(header.usedBytes) + " " +
           zpagent::Hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()) + images;
}

// Under the global lock, as every export reads the registries, but without gaining access to the
// registry segments, so that the reader holds nothing that would outlive an update.
ZP_AGENT_COMMAND("registry-image", [](const zpagent::Args &a) {
    RegistryShape shape{};
    if (a.empty() || !ShapeOf(a[0], &shape)) return std::string("error kind");
    std::set<uint16_t> maskedPids;
    for (size_t i = 1; i < a.size(); ++i) maskedPids.insert(uint16_t(zpagent::Number(a, i)));
    zorp::ApiEnter();
    std::string text = Image(shape, maskedPids);
    zorp::ApiLeave();
    return "0 " + text;
});

ZP_AGENT_COMMAND("module-load", [](const zpagent::Args &a) {
    if (a.empty()) return std::string("error usage");
    uint16_t module = 0;
    return std::to_string(DosLoadModule(nullptr, 0, a[0].c_str(), &module));
});

// Each handler registry is emptied by dropping its newest entry (its head) by name, over and over.
ZP_AGENT_COMMAND("registries-erase", [](const zpagent::Args &) {
    ZPFUNCTIONTABLEERASE();
    ZPMACROERASE();
    zorp::SharedData &data = zorp::Shared();
    for (ZpFarPtr *head : {&data.subcomHead, &data.exitHead}) {
        for (int i = 0; i < 1000 && *head != 0; ++i) {
            ZpFarPtr name = 0;
            std::memcpy(&name, static_cast<const unsigned char *>(ZpFarToPointer(*head)) + 4, sizeof name);
            const std::string copy = static_cast<const char *>(ZpFarToPointer(name));
            const uint16_t rc = head == &data.subcomHead ? ZPSUBCOMDROP(copy.c_str(), "")
                                                         : ZPEXITDROP(copy.c_str(), "");
            if (rc != 0) return "error drop " + std::to_string(rc);
        }
    }
    return std::string("0");
});

// The keeper serves its queue in order: once it has let go of a segment asked for now, it has
// served every request sent before.
ZP_AGENT_COMMAND("keeper-sync", [](const zpagent::Args &) {
    ZpSelector probe = 0, keepers = 0;
    if (DosAllocSeg(1, &probe, ZP_SEG_GIVEABLE | ZP_SEG_GETTABLE) != 0) return std::string("error alloc");
    if (DosGiveSeg(probe, zorp::KeeperPid(), &keepers) != 0) return std::string("error give");
    DosFreeSeg(probe);
    if (zorp::FreeViaKeeper(probe) != 1) return std::string("error request");
    for (int i = 0; i < 2000; ++i) {
        uint16_t holders = 1;
        if (ZpHostSegmentHolders(probe, &holders) == 0 && holders == 0) return std::string("0");
        DosSleep(5);
    }
    return std::string("error timeout");
});

} // namespace
