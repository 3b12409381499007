// zorpctl status and zorpctl list: the instance and its registries, as aligned text or JSON.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "control/zorpctl.h"

namespace zorpctl {

namespace {

constexpr uint16_t ListFlags = 0; // private segments: the lists are the caller's own
// Only printed, next to the segment size the library reports; nothing here enforces it.
constexpr unsigned QueueSegmentLimit = 64000;

// A table printed with its columns padded to their widest cell, or as a JSON array of objects,
// which may have further members of their own after the columns.
class Table {
public:
    // The JSON members are the columns followed by jsonOnly, so a row's JSON values must come in
    // that order too: the column values first, then the extra ones.
    explicit Table(std::vector<std::string> columns, std::vector<std::string> jsonOnly = {})
        : columns_(std::move(columns)) {
        // Copied from columns_, because the parameter has already been moved from.
        members_ = columns_;
        members_.insert(members_.end(), jsonOnly.begin(), jsonOnly.end());
    }
    // One row: each column's text, and each member's JSON value (already JSON text).
    void Add(std::vector<std::string> cells, std::vector<std::string> json) {
        // Sizes are not checked here. Print and PrintJson index by position, so cells needs one
        // entry per column and json one per member, or they read past the end of the row.
        rows_.push_back(std::move(cells));
        json_.push_back(std::move(json));
    }
    void Print(bool json) const {
        if (json) return PrintJson();
        // Widths count bytes and start from the header, so a table without rows still prints its
        // heading line. With the heading "name" and a longest cell of 6 bytes, the column is 6
        // wide.
        std::vector<size_t> widths(columns_.size());
        for (size_t c = 0; c < columns_.size(); ++c) {
            widths[c] = columns_[c].size();
            for (const auto &row : rows_) widths[c] = std::max(widths[c], row[c].size());
        }
        PrintRow(columns_, widths, true);
        for (const auto &row : rows_) PrintRow(row, widths, false);
    }

private:
    static void PrintRow(const std::vector<std::string> &cells, const std::vector<size_t> &widths, bool upper) {
        std::string line;
        for (size_t c = 0; c < cells.size(); ++c) {
            std::string cell = cells[c];
            // Folds a-z only and one byte for one byte, so the upper-cased heading keeps the
            // length that the widths were measured from.
            if (upper)
                for (char &ch : cell) ch = char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
            line += cell;
            // Two blanks separate the columns, and the last cell gets none, so no line ends in
            // padding. A 4-byte cell in a column 6 wide is followed by 6 - 4 + 2 = 4 blanks. The
            // width is never below the cell's size, so the unsigned subtraction cannot wrap.
            if (c + 1 < cells.size()) line += std::string(widths[c] - cell.size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    // The values go out exactly as the row functions made them, so each must already be valid
    // JSON; only the member names are quoted here. Without rows the result is "[]".
    void PrintJson() const {
        std::printf("[");
        for (size_t r = 0; r < json_.size(); ++r) {
            std::printf("%s{", r ? ",\n " : "");
            for (size_t c = 0; c < members_.size(); ++c)
                std::printf("%s%s: %s", c ? ", " : "", JsonString(members_[c]).c_str(), json_[r][c].c_str());
            std::printf("}");
        }
        std::printf("]\n");
    }
    std::vector<std::string> columns_, members_;
    std::vector<std::vector<std::string>> rows_, json_;
};

std::string Number(unsigned long n) { return std::to_string(n); }
// A null pointer becomes the bare word null, without quotes, so a reader can tell it from a
// string; Cell shows the same case as "-" to keep the text column from being blank.
std::string JsonText(ZpFarPtr pointer) { return pointer != 0 ? JsonString(Text(pointer)) : "null"; }
std::string Cell(ZpFarPtr pointer) { return pointer != 0 ? Text(pointer) : "-"; }

// A kind that is neither of the two known ones still shows its number, so an unexpected entry can
// be recognised in the text listing.
std::string KindText(uint16_t kind) {
    return kind == RegisterByModule ? "module" : kind == RegisterByAddress ? "address" : "kind " + Number(kind);
}
// The word is for the text table only; the JSON member keeps the raw number, 65535 in this case.
std::string OwnerText(uint16_t owner) { return owner == 0xFFFF ? "any" : Number(owner); }
std::string DropText(uint16_t drop) { return drop == 0 ? "any" : drop == 1 ? "owner" : "none"; }
// JSON: the kind as a word, and the Linux process ID of a registering process that lives (null for
// an entry of every process, one whose process ended, or a process not known).
std::string KindName(bool byModule, bool byAddress) {
    // "other" can come up for functions only: HandlerRows passes two opposite conditions, so one
    // of them always holds.
    return JsonString(byModule ? "module" : byAddress ? "address" : "other");
}
std::string OwnerPid(uint16_t pid) {
    int32_t linuxPid = 0;
    // 0 and 0xFFFF are sorted out before the lookup, and linuxPid is used only when the lookup
    // returned 0; every other case gives null.
    return pid != 0 && pid != 0xFFFF && ZpHostLinuxPid(pid, &linuxPid) == 0 ? Number(linuxPid) : "null";
}
// Must match, in order, the last two JSON values that FunctionRows and HandlerRows add.
const std::vector<std::string> JsonOwnerMembers{"kindName", "ownerPid"};

// Ties a registry's name on the command line to the call that lists it and the function that turns
// the list into rows. columns and jsonOnly have to agree with what rows adds. An empty list
// function marks an unknown registry.
struct Family {
    const char *what; // the export, for messages
    uint16_t family;  // for ZpResultText
    std::function<uint16_t(ZpSelector *)> list;
    std::function<void(const ListView &, Table &)> rows;
    std::vector<std::string> columns;
    std::vector<std::string> jsonOnly = {};
};

void FunctionRows(const ListView &list, Table &table) {
    for (uint16_t i = 0; i < list.Count(); ++i) {
        const auto e = list.At<ZpFunctionListEntry>(i);
        table.Add({Text(e.name), KindText(e.kind), Cell(e.module), Cell(e.procedure), OwnerText(e.owner)},
                  {JsonText(e.name), Number(e.kind), JsonText(e.module), JsonText(e.procedure), Number(e.owner),
                   KindName(e.kind == RegisterByModule, e.kind == RegisterByAddress), OwnerPid(e.owner)});
    }
}

// Serves both handlers and exits. The kind is derived from dllname: an entry with one is "module",
// an entry without is "address".
void HandlerRows(const ListView &list, Table &table) {
    for (uint16_t i = 0; i < list.Count(); ++i) {
        const auto e = list.At<ZpHandlerListEntry>(i);
        table.Add({Text(e.name), Cell(e.dllname), Cell(e.dllproc), DropText(e.drop), Number(e.pid), Number(e.session)},
                  {JsonText(e.name), JsonText(e.dllname), JsonText(e.dllproc), Number(e.drop), Number(e.pid),
                   Number(e.session), KindName(e.dllname != 0, e.dllname == 0), OwnerPid(e.pid)});
    }
}

void MacroRows(const ListView &list, Table &table) {
    for (uint16_t i = 0; i < list.Count(); ++i) {
        const auto e = list.At<ZpMacroListEntry>(i);
        table.Add({Text(e.name), Number(e.size), Number(e.position)},
                  {JsonText(e.name), Number(e.size), Number(e.position)});
    }
}

// Session queues are shown only while they hold elements or have waiting pullers, unless all.
void QueueRows(const ListView &list, Table &table, bool all) {
    for (uint16_t i = 0; i < list.Count(); ++i) {
        const auto e = list.At<ZpQueueListEntry>(i);
        // A non-zero number keeps a queue in the listing even when it is empty. With number 0, a
        // single element or a single waiter is enough. The filter acts before the row is added, so
        // it holds for the JSON as well.
        if (!all && e.number == 0 && e.count == 0 && e.waiters == 0) continue;
        table.Add({Text(e.name), Number(e.count), Number(e.waiters), Number(e.session), Number(e.number)},
                  {JsonText(e.name), Number(e.count), Number(e.waiters), Number(e.session), Number(e.number)});
    }
}

const std::vector<std::string> HandlerColumns{"name", "module", "procedure", "drop", "pid", "session"};

// Names are matched exactly, in lower case. all matters to queues alone; that lambda captures it
// by value because the Family outlives this call.
Family FamilyOf(const std::string &name, bool all) {
    if (name == "functions")
        return {"ZPFUNCTIONENTRYLIST",
                ZpFamilyFunctions,
                [](ZpSelector *s) { return ZPFUNCTIONENTRYLIST(s, ListFlags); },
                FunctionRows,
                {"name", "kind", "module", "procedure", "owner"},
                JsonOwnerMembers};
    if (name == "handlers")
        return {"ZPSUBCOMLIST", ZpFamilyHandlers, [](ZpSelector *s) { return ZPSUBCOMLIST(s, ListFlags); },
                HandlerRows,    HandlerColumns,   JsonOwnerMembers};
    // Differs from handlers only in the export called; result texts, rows and columns are shared.
    if (name == "exits")
        return {"ZPEXITLIST", ZpFamilyHandlers, [](ZpSelector *s) { return ZPEXITLIST(s, ListFlags); },
                HandlerRows,  HandlerColumns,   JsonOwnerMembers};
    if (name == "macros")
        return {"ZPMACROENTRYLIST",
                ZpFamilyMacrospace,
                [](ZpSelector *s) { return ZPMACROENTRYLIST(s, ListFlags); },
                MacroRows,
                {"name", "size", "position"}};
    if (name == "queues")
        return {"ZPQUEUELIST",
                ZpFamilyQueues,
                [](ZpSelector *s) { return ZPQUEUELIST(s, ListFlags, nullptr); },
                [all](const ListView &list, Table &table) { QueueRows(list, table, all); },
                {"name", "elements", "waiters", "session", "number"}};
    // Its list function is empty, which is what List tests to refuse the name.
    return {};
}

// The number of records a family's listing has; false (with the message) when the call failed.
bool CountOf(const Family &family, uint16_t *count) {
    ZpSelector selector = 0;
    // On failure count is left untouched, so a caller that set it to 0 beforehand still has 0.
    if (uint16_t code = family.list(&selector)) {
        CallError(family.what, family.family, code);
        return false;
    }
    *count = ListView(selector).Count();
    return true;
}

} // namespace

int List(const Args &args, bool json) {
    bool all = false;
    std::string which;
    // --all may stand before or after the registry name and may be repeated. A second name or
    // another argument starting with a dash is refused. An empty argument leaves which empty, so
    // it leads to the usage message after the loop.
    for (const auto &arg : args) {
        if (arg == "--all")
            all = true;
        else if (which.empty() && arg[0] != '-')
            which = arg;
        else
            return Usage("list: unexpected argument '" + arg + "'");
    }
    if (which.empty()) return Usage("list needs one of: functions handlers exits macros queues");
    const Family family = FamilyOf(which, all);
    if (!family.list) return Usage("list: unknown registry '" + which + "'");
    ZpSelector selector = 0;
    // Called before anything is printed, so a failure leaves no half-written table or JSON array.
    if (uint16_t code = family.list(&selector)) return CallError(family.what, family.family, code);
    ListView list(selector);
    Table table(family.columns, family.jsonOnly);
    family.rows(list, table);
    table.Print(json);
    return Done;
}

// Collects all figures first, then prints them as one JSON object or as text, and settles the
// result last. A missing keeper does not stop the output: the host's figures are still shown, and
// the call fails afterwards.
int Status(const Args &args, bool json) {
    if (!args.empty()) return Usage("status takes no arguments");
    const std::string instance = ZpHostInstanceName();
    ZpHostCounts host{};
    if (uint16_t code = ZpHostQueryCounts(&host)) return CallError("ZpHostQueryCounts", ZpFamilyHost, code);

    ZpQueueSpaceInfo space{};
    ZpSelector queues = 0;
    // The code is kept rather than returned at once, since it decides whether a keeper is reported
    // and goes into the complaint at the end. space starts zeroed, so keeperPid reads as 0 if the
    // call does not fill it in.
    const uint16_t spaceCode = ZPQUEUELIST(&queues, ListFlags, &space);
    int32_t keeperLinuxPid = 0;
    // Without room for the list (a full instance) the figures still say whether a keeper serves it.
    const bool listed = spaceCode == 0;
    // A keeper counts as running only if its process ID is non-zero and also maps to a Linux
    // process; a leftover ID alone is not enough.
    const bool keeper = (listed || spaceCode == QueueNoMemory) && space.keeperPid != 0 &&
                        ZpHostLinuxPid(space.keeperPid, &keeperLinuxPid) == 0;
    uint16_t queueCount = 0;
    if (listed) queueCount = ListView(queues).Count();
    // A kept instance without a keeper holds what its last keeper held, for the next zorpd.
    const bool kept = ZpHostInstanceKept() != 0;
    const char *segmentsFull = host.segmentsFree == 0 ? ", full" : "";
    const char *storeFull = space.storeFull != 0 ? ", full" : "";

    struct Count {
        const char *name;
        uint16_t value;
    };
    std::vector<Count> counts;
    bool countsOk = keeper;
    // The registries are asked only when a keeper runs; otherwise counts stays empty.
    if (keeper)
        for (const char *name : {"functions", "handlers", "exits", "macros"}) {
            uint16_t value = 0;
            // CountOf stands to the left of && so that it still runs after an earlier registry
            // failed. Each failure gets its own message, and that registry is shown with 0.
            countsOk = CountOf(FamilyOf(name, false), &value) && countsOk;
            counts.push_back({name, value});
        }

    if (json) {
        std::printf("{\"instance\": %s, \"keeper\": ", JsonString(instance).c_str());
        if (keeper)
            std::printf("{\"hostPid\": %u, \"linuxPid\": %d}", unsigned(space.keeperPid), int(keeperLinuxPid));
        else
            std::printf("null");
        // unattended is true only for a kept instance without a keeper, so kept true with
        // unattended false means that a keeper is running.
        std::printf(", \"kept\": %s, \"unattended\": %s", kept ? "true" : "false", kept && !keeper ? "true" : "false");
        std::printf(
            ", \"processes\": %u, \"sessions\": %u, \"segmentsInUse\": %u, \"segmentsFree\": %u"
            ", \"segmentsFull\": %s",
            unsigned(host.processes), unsigned(host.sessions), unsigned(host.segmentsInUse),
            unsigned(host.segmentsFree), host.segmentsFree == 0 ? "true" : "false");
        // Without a keeper these members are absent, not null; a reader of the JSON should test
        // "keeper" before using them.
        if (keeper) {
            std::printf(", \"queueSegmentBytes\": %u, \"queueSegmentLimit\": %u, \"queueSessions\": %u",
                        unsigned(space.segmentSize), QueueSegmentLimit, unsigned(space.sessions));
            std::printf(", \"elementStoreKiB\": %u, \"elementStoreLimitKiB\": %u, \"elementStoreFull\": %s",
                        unsigned(space.storeKiBInUse), unsigned(space.storeKiBLimit),
                        space.storeFull != 0 ? "true" : "false");
            std::printf(", \"registries\": {");
            // Each entry can end in a comma because "queues" always follows as the last member.
            for (const Count &c : counts) std::printf("\"%s\": %u, ", c.name, unsigned(c.value));
            std::printf("\"queues\": %u}", unsigned(space.createdQueues));
        }
        std::printf("}\n");
    } else {
        std::printf("instance     %s\n", instance.c_str());
        if (keeper)
            std::printf("keeper       running, Linux pid %d (host pid %u)\n", int(keeperLinuxPid),
                        unsigned(space.keeperPid));
        else
            std::printf("keeper       none\n");
        // An instance that is not kept gets no line here.
        if (kept && keeper)
            std::printf("kept         yes: what the keeper holds stays when zorpd ends\n");
        else if (kept)
            std::printf(
                "kept         yes, unattended: %u segments held for the next zorpd (zorpctl instance remove "
                "frees them)\n",
                unsigned(host.instanceHolds));
        std::printf("processes    %u live\nsessions     %u\n", unsigned(host.processes), unsigned(host.sessions));
        std::printf("segments     %u in use, %u free%s\n", unsigned(host.segmentsInUse), unsigned(host.segmentsFree),
                    segmentsFull);
        if (keeper) {
            std::printf("queue space  %u of %u bytes, session queues for %u sessions\n", unsigned(space.segmentSize),
                        QueueSegmentLimit, unsigned(space.sessions));
            std::printf("elements     %u of %u KiB%s\n", unsigned(space.storeKiBInUse), unsigned(space.storeKiBLimit),
                        storeFull);
            // A name padded to 12 plus one blank puts the value in column 14, in line with the
            // fixed labels above.
            for (const Count &c : counts) std::printf("%-12s %u\n", c.name, unsigned(c.value));
            std::printf("%-12s %u created, %u with the session queues\n", "queues", unsigned(space.createdQueues),
                        unsigned(queueCount));
        }
    }
    // Pushes the figures out of the stdio buffer before the complaint below is made.
    std::fflush(stdout);
    if (!keeper) {
        Complain("no keeper serves instance " + instance + " (start zorpd): code " + Number(spaceCode) + " (" +
                 ZpResultText(ZpFamilyQueues, spaceCode) + ")");
        return CallFailed;
    }
    // Even with a keeper running, one registry that could not be counted makes the command fail.
    return countsOk ? Done : CallFailed;
}

} // namespace zorpctl
