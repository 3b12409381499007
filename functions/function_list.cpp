// ZPFUNCTIONENTRYLIST: every function registration with its fields, for status tools.
#include "core/api_bracket.h"
#include "core/list_segment.h"
#include "core/shared_data.h"
#include "functions/function_registry.h"

using namespace zorp;

// A list record is smaller than the registry record it describes and carries the same strings,
// so the list of a full registry segment fits the list segment.
static_assert(sizeof(ZpFunctionListEntry) <= sizeof(FunctionEntry));

extern "C" uint16_t ZPFUNCTIONENTRYLIST(ZpSelector *selectorOut, uint16_t allocationFlags) {
    if (selectorOut == nullptr) return FunctionNotRegistered;
    return InApiBracket(FunctionApiUnavailable, [&] {
        uint16_t count = 0;
        for (ZpFarPtr at = Shared().functionHead; at != 0; at = ReadEntry(at).next) ++count;
        ListSegment list(allocationFlags, count, sizeof(ZpFunctionListEntry));
        if (!list.Ok()) return FunctionOutOfMemory;
        uint16_t i = 0;
        for (ZpFarPtr at = Shared().functionHead; at != 0; ++i) {
            const FunctionEntry entry = ReadEntry(at);
            ZpFunctionListEntry record{};
            record.name = list.String(EntryText(entry.name));
            record.module = list.String(EntryText(entry.module));
            record.procedure = list.String(EntryText(entry.procedure));
            record.kind = entry.kind;
            record.owner = entry.owner;
            PutRecord(list, i, record);
            at = entry.next;
        }
        *selectorOut = list.Selector();
        return FunctionOk;
    });
}
