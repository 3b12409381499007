// Reading the instance for the state file, and putting a state file's content back.
//
// Registrations are read through the listing calls, which give them newest first, and written
// oldest first, so that registering them again in file order rebuilds each registry's order.
// Macros are written in search-list order and restored last to first for the same reason.
#include "state/instance_state.h"

#include <cstring>
#include <vector>

#include "macrospace/macro_snapshot.h"
#include "queues/queue_snapshot.h"
#include "queues/queue_transfer.h"

namespace zorp {

namespace {

// A null far pointer becomes an empty string here, so the result can't tell a missing string from
// an empty one. Code that needs the difference must test the record's own field, as SaveHandlers
// does with dllname.
const char *Text(ZpFarPtr pointer) {
    const char *text = static_cast<const char *>(ZpFarToPointer(pointer));
    return text != nullptr ? text : "";
}

// The records of a listing segment (ZpListHeader, then the records), oldest first, as copies;
// the segment is freed.
template <typename Record>
std::vector<Record> ListedOldestFirst(ZpSelector selector, std::vector<std::vector<std::string>> *texts,
                                      std::vector<std::string> (*strings)(const Record &)) {
    // The caller passes a selector from a listing call that succeeded and gives it up here. It
    // must not use or free the segment afterwards.
    const auto *base = static_cast<const unsigned char *>(ZpFarToPointer(ZP_MAKEFAR(selector, 0)));
    ZpListHeader header{};
    std::memcpy(&header, base, sizeof header);
    std::vector<Record> records(header.count);
    // Filling from the back turns newest first into oldest first: with a count of 3, the segment's
    // record 0 lands in records[2] and record 2 in records[0]. The step between records is the
    // header's recordSize, while only sizeof(Record) bytes of each are copied. A count of 0 gives
    // an empty vector, and the segment is still freed.
    for (uint16_t i = 0; i < header.count; ++i)
        std::memcpy(&records[header.count - 1 - i], base + sizeof header + size_t(i) * header.recordSize,
                    sizeof(Record));
    // The strings are copied before the segment is freed, because the far pointers in the copied
    // records can't be relied on after that. The texts are appended in the order of the records,
    // so the caller must pass an empty vector for texts[i] to belong to records[i].
    for (const Record &record : records) texts->push_back(strings(record));
    DosFreeSeg(selector);
    return records;
}

// The order matters: SaveFunctions reads these by index, 0 for the name, 1 for the module and 2
// for the procedure.
std::vector<std::string> FunctionTexts(const ZpFunctionListEntry &entry) {
    return {Text(entry.name), Text(entry.module), Text(entry.procedure)};
}
std::vector<std::string> HandlerTexts(const ZpHandlerListEntry &entry) {
    return {Text(entry.name), Text(entry.dllname), Text(entry.dllproc)};
}

bool SaveFunctions(StateEncoder &encoder, StateFigures *figures, std::string *why) {
    ZpSelector selector = 0;
    // A failed listing returns before BeginSection, so no section is left open in the encoder.
    if (uint16_t code = ZPFUNCTIONENTRYLIST(&selector, 0)) {
        *why = std::string("cannot list the functions: ") + ZpResultText(ZpFamilyFunctions, code);
        return false;
    }
    std::vector<std::vector<std::string>> texts;
    const auto records = ListedOldestFirst<ZpFunctionListEntry>(selector, &texts, FunctionTexts);
    encoder.BeginSection(SectionFunctions);
    // Only registrations by module are written, since LoadInstanceState registers each function it
    // reads back as RegisterByModule. The others are skipped and not counted.
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].kind == RegisterByModule) {
            encoder.Function(texts[i][0], texts[i][1], texts[i][2]);
            ++figures->functions;
        }
    encoder.EndSection();
    return true;
}

using HandlerList = uint16_t(ZpSelector *, uint16_t);
using HandlerQuery = uint16_t(const char *, const char *, uint16_t *, unsigned char *);

// Serves both subcommand and exit handlers; the caller passes a list call and a query call of the
// same kind, along with the section and counter that go with them.
bool SaveHandlers(StateEncoder &encoder, SectionKind kind, HandlerList *list, HandlerQuery *query, uint32_t *count,
                  std::string *why) {
    ZpSelector selector = 0;
    if (uint16_t code = list(&selector, 0)) {
        *why = std::string("cannot list the handlers: ") + ZpResultText(ZpFamilyHandlers, code);
        return false;
    }
    std::vector<std::vector<std::string>> texts;
    const auto records = ListedOldestFirst<ZpHandlerListEntry>(selector, &texts, HandlerTexts);
    encoder.BeginSection(kind);
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].dllname == 0) continue; // by address: its process is gone after a reboot
        const std::string &name = texts[i][0], &dllname = texts[i][1];
        unsigned char userArea[8] = {};
        uint16_t registered = 0;
        // The query supplies the user area, and it needs the DLL name as well as the handler name
        // to pick the right registration. A nonzero result drops only this handler from the file
        // and the count; the save goes on.
        if (query(name.c_str(), dllname.c_str(), &registered, userArea) != 0) continue; // dropped meanwhile
        encoder.Handler(name, dllname, texts[i][2], records[i].drop, userArea);
        ++*count;
    }
    encoder.EndSection();
    return true;
}

bool SaveQueues(StateEncoder &encoder, StateFigures *figures, std::string *why) {
    encoder.BeginSection(SectionQueues);
    // The element callback gets no queue name, so an element belongs to the queue most recently
    // passed to the first callback.
    const uint16_t code = VisitCreatedQueues(
        CreatedQueueVisitor{[&](const char *name) {
                                encoder.Queue(name);
                                ++figures->queues;
                            },
                            [&](const QueueTimestamp &stamp, const unsigned char *data, uint16_t length) {
                                encoder.Element(stamp, data, length);
                                ++figures->elements;
                            }});
    // The section is closed before the result is looked at, so it is ended even when the visit
    // fails partway. The figures then keep what was counted up to that point.
    encoder.EndSection();
    if (code != 0) *why = std::string("cannot read the queues: ") + ZpResultText(ZpFamilyQueues, code);
    return code == 0;
}

bool SaveMacros(StateEncoder &encoder, StateFigures *figures, std::string *why) {
    encoder.BeginSection(SectionMacros);
    const uint16_t code = VisitMacros(
        [&](const char *name, uint16_t position, const unsigned char *image, uint32_t size) {
            encoder.Macro(name, position, image, size);
            ++figures->macros;
        });
    encoder.EndSection();
    if (code != 0) *why = std::string("cannot read the macrospace: ") + ZpResultText(ZpFamilyMacrospace, code);
    return code == 0;
}

// A failed call of the load, named with its object and the family's text for its result.
bool Failed(std::string *why, const std::string &what, uint16_t family, uint16_t code) {
    *why = what + ": " + ZpResultText(family, code) + " (" + std::to_string(code) + ")";
    // Returning false lets a caller set the message and leave in a single return statement.
    return false;
}

bool LoadQueues(const StateContent &content, StateFigures *figures, std::string *why) {
    for (const QueueContent &queue : content.queues) {
        char made[NameBufferSize] = {};
        uint16_t duplicate = 0;
        uint16_t code = ZPQUEUECREATE(made, sizeof made, queue.name.c_str(), &duplicate);
        if (code == 0 && duplicate != 0) { // the file names it twice: the generated queue goes again
            // The delete must use `made`, the name the new queue really got. Deleting by
            // queue.name would remove the queue that already holds that name, with its elements.
            ZPQUEUEDELETE(made);
            code = QueueNameTaken;
        }
        if (code != 0) return Failed(why, "cannot create the queue " + queue.name, ZpFamilyQueues, code);
        ++figures->queues;
        // Elements are added first in, first out, so going through them in file order rebuilds the
        // queue's order, and each keeps its saved time stamp. A queue without elements is still
        // created.
        for (const ElementView &element : queue.elements) {
            code = AddStampedElement(queue.name.c_str(), element.data, element.length, element.stamp);
            if (code != 0) return Failed(why, "cannot add an element to the queue " + queue.name, ZpFamilyQueues, code);
            ++figures->elements;
        }
    }
    return true;
}

bool LoadHandlers(const std::vector<HandlerContent> &handlers, uint16_t (*registerHandler)(const HandlerEntry *),
                  const char *what, uint32_t *count, std::string *why) {
    for (const HandlerContent &handler : handlers) {
        HandlerEntry entry{};
        // The entry only borrows these strings from `handler`, which stays alive through the
        // register call.
        entry.name = handler.name.c_str();
        entry.dllname = handler.dllname.c_str();
        entry.dllproc = handler.dllproc.c_str();
        std::memcpy(entry.userArea, handler.userArea, sizeof entry.userArea);
        entry.drop = handler.drop;
        const uint16_t code = registerHandler(&entry);
        // HandlerDuplicate counts as success. Handlers are saved by name and DLL name together, so
        // the same name may rightly appear more than once in a section.
        if (code != HandlerOk && code != HandlerDuplicate)
            return Failed(why, std::string("cannot register the ") + what + " " + handler.name, ZpFamilyHandlers, code);
        ++*count;
    }
    return true;
}

} // namespace

std::string DescribeFigures(const StateFigures &f) {
    // Only exactly 1 takes the singular: 1 queue and 3 elements give "1 queue with 3 elements",
    // and 0 gives "0 functions".
    auto counted = [](uint32_t n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    return counted(f.queues, "queue") + " with " + counted(f.elements, "element") + ", " +
           counted(f.functions, "function") + ", " + counted(f.subcoms, "subcommand handler") + ", " +
           counted(f.exits, "exit handler") + ", " + counted(f.macros, "macro");
}

// The order of these calls is the order of the sections in the file. The first failure stops the
// chain, with its reason in `why`.
bool SaveInstanceState(StateEncoder &encoder, StateFigures *figures, std::string *why) {
    return SaveQueues(encoder, figures, why) && SaveFunctions(encoder, figures, why) &&
           SaveHandlers(encoder, SectionSubcoms, ZPSUBCOMLIST, ZPSUBCOMQUERY, &figures->subcoms, why) &&
           SaveHandlers(encoder, SectionExits, ZPEXITLIST, ZPEXITQUERY, &figures->exits, why) &&
           SaveMacros(encoder, figures, why);
}

// A failure ends the load at once without undoing anything: what was already put back stays
// registered, and `figures` tells how much that was.
bool LoadInstanceState(const StateContent &content, StateFigures *figures, std::string *why) {
    if (!LoadQueues(content, figures, why)) return false;
    for (const FunctionContent &function : content.functions) {
        const uint16_t code = ZPFUNCTIONREGISTER(function.name.c_str(), function.module.c_str(),
                                                 function.procedure.c_str(), RegisterByModule);
        if (code != 0) return Failed(why, "cannot register the function " + function.name, ZpFamilyFunctions, code);
        ++figures->functions;
    }
    if (!LoadHandlers(content.subcoms, ZPSUBCOMREGISTER, "subcommand handler", &figures->subcoms, why) ||
        !LoadHandlers(content.exits, ZPEXITREGISTER, "exit handler", &figures->exits, why))
        return false;
    // For macros A, B, C in the file, the calls run C, B, A, so that A, first in the search list,
    // is restored last. Each also carries its saved position.
    for (auto macro = content.macros.rbegin(); macro != content.macros.rend(); ++macro) {
        const uint16_t code = RestoreMacro(macro->name.c_str(), macro->position, macro->image, macro->size);
        if (code != 0) return Failed(why, "cannot restore the macro " + macro->name, ZpFamilyMacrospace, code);
        ++figures->macros;
    }
    return true;
}

} // namespace zorp
