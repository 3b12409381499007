// ZPSUBCOMLIST and ZPEXITLIST: every registration of a handler registry with its fields, for
// status tools.
#include "core/api_bracket.h"
#include "core/list_segment.h"
#include "core/shared_data.h"
#include "handlers/handler_registry.h"

namespace zorp {

// A list record is smaller than the stored record and carries the same strings, so the list of a
// full registry segment fits the list segment.
static_assert(sizeof(ZpHandlerListEntry) <= sizeof(StoredHandlerEntry));

static uint16_t ListHandlers(ZpSelector *selectorOut, uint16_t allocationFlags, HandlerKind kind) {
    if (selectorOut == nullptr) return HandlerNotRegistered;
    return InApiBracket(HandlerApiUnavailable, [&] {
        const ZpFarPtr head = *RegistryOf(kind).head;
        uint16_t count = 0;
        for (ZpFarPtr at = head; at != 0; at = EntryAt(at)->next) ++count;
        ListSegment list(allocationFlags, count, sizeof(ZpHandlerListEntry));
        if (!list.Ok()) return HandlerNoMemory;
        uint16_t i = 0;
        for (ZpFarPtr at = head; at != 0; ++i) {
            StoredHandlerEntry entry;
            __builtin_memcpy(&entry, EntryAt(at), sizeof entry);
            ZpHandlerListEntry record{};
            record.name = list.String(TextAt(entry.name));
            record.dllname = list.String(TextAt(entry.dllname));
            record.dllproc = list.String(TextAt(entry.dllproc));
            record.drop = entry.drop;
            record.pid = entry.Pid;
            record.session = entry.Session;
            PutRecord(list, i, record);
            at = entry.next;
        }
        *selectorOut = list.Selector();
        return HandlerOk;
    });
}

} // namespace zorp

extern "C" uint16_t ZPSUBCOMLIST(ZpSelector *selectorOut, uint16_t allocationFlags) {
    return zorp::ListHandlers(selectorOut, allocationFlags, zorp::HandlerKind::Subcommand);
}

extern "C" uint16_t ZPEXITLIST(ZpSelector *selectorOut, uint16_t allocationFlags) {
    return zorp::ListHandlers(selectorOut, allocationFlags, zorp::HandlerKind::Exit);
}
