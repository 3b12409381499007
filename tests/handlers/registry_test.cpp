// Registering, querying and dropping handlers in both registries, across real processes.
#include <string>
#include <vector>

#include "handlers/handler_fixture.h"

namespace zptest {
namespace {

// No test in this file runs this handler. Its address alone matters: it marks a registration by
// address that belongs to the test process.
uint16_t LocalHandler(void *, void *, void *) { return 1; }

// The register, drop and query exports of one registry, and its agent keyword.
struct Family {
    const char *agentKind;
    bool exitRegistry;
    uint16_t (*reg)(const HandlerEntry *);
    uint16_t (*drop)(const char *, const char *);
    uint16_t (*query)(const char *, const char *, uint16_t *, unsigned char *);
};
// Each loop over this table runs the same steps on both registries. The second pass reuses the
// names of the first and expects the same codes, so it also shows that entries of one registry do
// not count as duplicates in the other.
const Family Families[] = {
    {"sub", false, ZPSUBCOMREGISTER, ZPSUBCOMDROP, ZPSUBCOMQUERY},
    {"exit", true, ZPEXITREGISTER, ZPEXITDROP, ZPEXITQUERY},
};

// Registers from the agent's process and returns the first word of its reply, the return code as
// text. `rest` holds name, module, procedure and drop authority, then optional user area text; "-"
// stands for no module or no procedure. An empty reply makes at(0) throw, which fails the test.
std::string Reg(Agent &agent, const Family &f, const std::string &rest) {
    return Words(agent.Call(std::string("hreg ") + f.agentKind + " " + rest)).at(0);
}

using RegistryTest = HandlerTest;

// Each pass makes eight attempts, of which four add an entry. A refused attempt reports
// HandlerNotRegistered and adds nothing, while HandlerDuplicate means that the entry was added
// although the name was already present.
TEST_F(RegistryTest, SameOwnerOrModuleGets30AndOthersGet10) {
    Agent agent;
    for (const Family &f : Families) {
        SCOPED_TRACE(f.agentKind);
        // By address: the owner decides.
        HandlerEntry byAddress = Block("Adr", nullptr, nullptr, 0, reinterpret_cast<void *>(&LocalHandler));
        EXPECT_EQ(f.reg(&byAddress), HandlerOk);
        byAddress.name = "ADR";
        // The same owner again, with the name in other letters: names compare without regard to
        // case, so this counts as a repeat and is refused.
        EXPECT_EQ(f.reg(&byAddress), HandlerNotRegistered);
        // The agent is another owner, so the same name by address is added beside ours and
        // reported as a duplicate.
        EXPECT_EQ(Reg(agent, f, "adr - - 0"), ReplyText(HandlerDuplicate));

        // By module: the module decides, whoever registers and whatever the procedure.
        HandlerEntry byModule = Block("Edit", "EDITOR", "EDITPROC");
        EXPECT_EQ(f.reg(&byModule), HandlerOk);
        HandlerEntry sameModule = Block("EDIT", "editor", "OTHERPROC");
        EXPECT_EQ(f.reg(&sameModule), HandlerNotRegistered);
        // The agent differs from the registering process and names another procedure, but the
        // module matches in any case, so it is refused like our own repeat.
        EXPECT_EQ(Reg(agent, f, "edit Editor X 0"), ReplyText(HandlerNotRegistered));
        EXPECT_EQ(Reg(agent, f, "edit OTHERMOD P 0"), ReplyText(HandlerDuplicate));
        // An own module registration of the name blocks an own registration by address.
        HandlerEntry ownAddress = Block("edit", "", nullptr, 0, reinterpret_cast<void *>(&LocalHandler));
        // An empty module string counts as no module here, which makes this a registration by
        // address.
        EXPECT_EQ(f.reg(&ownAddress), HandlerNotRegistered);

        // The list runs from newest to oldest and keeps the spelling each entry was registered
        // with. The refused "ADR", "EDIT" and "edit" attempts must not show up in it.
        EXPECT_EQ(Names(ListRegistry(f.exitRegistry)),
                  (std::vector<std::string>{"edit/OTHERMOD/P", "Edit/EDITOR/EDITPROC", "adr/-/-", "Adr/-/-"}));
    }
}

TEST_F(RegistryTest, LookupPrefersOwnEntryAndNewestModuleRegistration) {
    // The bystander registers nothing, so its queries show what a process without entries of its
    // own finds.
    Agent other, bystander;
    for (const Family &f : Families) {
        SCOPED_TRACE(f.agentKind);
        const std::string kind = f.agentKind;
        ASSERT_EQ(Reg(other, f, "H HANDLERTEST FORTYTWOHANDLER 0 othermod"), "0");
        ASSERT_EQ(Reg(other, f, "P - - 0 otheradr"), "0");
        HandlerEntry mine = Block("h", nullptr, nullptr, 0, reinterpret_cast<void *>(&LocalHandler), "mine");
        // The code is HandlerDuplicate because the agent already holds H, yet the entry is added,
        // as the next query proves.
        ASSERT_EQ(f.reg(&mine), HandlerDuplicate);

        uint16_t flag = 7;
        unsigned char area[8] = {};
        EXPECT_EQ(f.query("H", "", &flag, area), HandlerOk);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 4), "mine");
        // Naming a module passes over our own entry by address and finds the agent's, so the same
        // name gives "othermod" instead of "mine".
        EXPECT_EQ(f.query("H", "handlertest", &flag, area), HandlerOk);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 8), "othermod");
        // Another process's registration by address is never visible.
        EXPECT_EQ(f.query("p", nullptr, &flag, area), HandlerNotRegistered);
        // The owner does see its entry by address. The reply holds the return code, the flag and
        // the user area, in that order.
        EXPECT_EQ(other.Call("hquery " + kind + " p"), "0 1 otheradr");

        // Several module registrations: the newest of the name, or of the name and module.
        ASSERT_EQ(Reg(other, f, "M MODA P 0 a"), "0");
        // B and C come from this process while A came from the agent, so the order below depends
        // on age and not on who registered.
        HandlerEntry b = Block("M", "MODB", "P", 0, nullptr, "b");
        ASSERT_EQ(f.reg(&b), HandlerDuplicate);
        HandlerEntry c = Block("m", "MODC", "P", 0, nullptr, "c");
        ASSERT_EQ(f.reg(&c), HandlerDuplicate);
        EXPECT_EQ(bystander.Call("hquery " + kind + " M"), "0 1 c");
        EXPECT_EQ(bystander.Call("hquery " + kind + " M moda"), "0 1 a");
        // MODB is neither the newest nor the oldest of the three, so only a real match on the
        // module can find it.
        EXPECT_EQ(bystander.Call("hquery " + kind + " M MODB"), "0 1 b");
    }
}

TEST_F(RegistryTest, QueryWritesFlagAndUserAreaOnlyAsStated) {
    // The user area text is exactly eight characters, which fills the area, so every byte of the
    // copy can be checked.
    HandlerEntry block = Block("Present", "MOD", "PROC", 0, nullptr, "ABCDEFGH");
    ASSERT_EQ(ZPSUBCOMREGISTER(&block), HandlerOk);

    // Values that no query writes here, 7 for the flag and 'x' for the area, tell an untouched
    // output from one that was written.
    uint16_t flag = 7;
    unsigned char area[8];
    std::memset(area, 'x', sizeof area);
    EXPECT_EQ(ZPSUBCOMQUERY("absent", "", &flag, area), HandlerNotRegistered);
    // A failed lookup still writes the flag, from 7 to 0, but leaves the user area alone.
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 8), "xxxxxxxx");

    EXPECT_EQ(ZPSUBCOMQUERY("PRESENT", "mod", &flag, area), HandlerOk);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 8), "ABCDEFGH");
    // The other registry does not see it; null outputs are left alone.
    EXPECT_EQ(ZPEXITQUERY("present", "", &flag, area), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMQUERY("present", "", nullptr, nullptr), HandlerOk);
    EXPECT_EQ(ZPSUBCOMQUERY("absent", "", nullptr, nullptr), HandlerNotRegistered);
}

// The last number of each registration is its drop authority. As the table below shows, 0 lets
// another process drop the entry, 1 only the owner, and 2 neither of them.
TEST_F(RegistryTest, DropAuthority) {
    Agent owner;
    for (const Family &f : Families) {
        SCOPED_TRACE(f.agentKind);
        const std::string drop = std::string("hdrop ") + f.agentKind + " ";
        ASSERT_EQ(Reg(owner, f, "D0 MOD P 0"), "0");
        ASSERT_EQ(Reg(owner, f, "D1 MOD P 1"), "0");
        ASSERT_EQ(Reg(owner, f, "D2 MOD P 2"), "0");
        ASSERT_EQ(Reg(owner, f, "DA - - 2"), "0"); // by address: drop authority 1 whatever is asked
        // The newest entry comes first in the list, so at(0) is DA, whose requested 2 was stored
        // as 1.
        EXPECT_EQ(ListRegistry(f.exitRegistry).at(0).drop, 1);

        struct Case {
            const char *name;
            uint16_t byOther; // this test process tries first
            uint16_t byOwner; // then the registering agent
        };
        // The two attempts on a name depend on each other. For D0 the test process succeeds, so
        // the owner finds nothing left; for D1 the first attempt is denied, the entry stays, and
        // the owner can then drop it.
        const Case cases[] = {
            {"D0", HandlerOk, HandlerNotRegistered},
            {"D1", HandlerDropDenied, HandlerOk},
            {"D2", HandlerDropDenied, HandlerDropDenied},
            {"DA", HandlerDropDenied, HandlerOk},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(f.drop(c.name, ""), c.byOther) << c.name;
            EXPECT_EQ(Words(owner.Call(drop + c.name)).at(0), ReplyText(c.byOwner)) << c.name;
        }
        // D2 cannot be dropped by either process, so it is still there in the last list of this
        // pass.
        EXPECT_EQ(Names(ListRegistry(f.exitRegistry)), std::vector<std::string>{"D2/MOD/P"});

        // Only the newest entry of the name counts, whatever older ones would allow.
        ASSERT_EQ(Reg(owner, f, "N MODX P 0"), "0");
        ASSERT_EQ(Reg(owner, f, "N MODY P 1"), ReplyText(HandlerDuplicate));
        // N/MODY is the newest and has authority 1 with another owner, so the drop is denied; it
        // does not fall back to N/MODX, whose authority 0 would allow it.
        EXPECT_EQ(f.drop("n", nullptr), HandlerDropDenied);
        EXPECT_EQ(f.drop("n", "MODZ"), HandlerNotRegistered);
        // Naming the module selects the older entry, which is not the head of the list, so the
        // drop must link its neighbours around it.
        EXPECT_EQ(f.drop("n", "modx"), HandlerOk);
        EXPECT_EQ(f.drop("missing", ""), HandlerNotRegistered);
        EXPECT_EQ(Names(ListRegistry(f.exitRegistry)), (std::vector<std::string>{"N/MODY/P", "D2/MOD/P"}));
    }
}

TEST_F(RegistryTest, DroppingTheLastEntryFreesTheSegment) {
    HandlerEntry block = Block("Only", "MOD", "P");
    ASSERT_EQ(ZPEXITREGISTER(&block), HandlerOk);
    // The selector is saved before the drop, because the shared field is 0 afterwards and could no
    // longer name the old segment.
    const ZpSelector segment = zorp::Shared().exitSegment;
    ASSERT_NE(segment, 0);

    ASSERT_EQ(ZPEXITDROP("only", ""), HandlerOk);
    EXPECT_EQ(zorp::Shared().exitSegment, 0);
    EXPECT_EQ(zorp::Shared().exitHead, 0u);
    // The keeper lets go of its hold some time after the drop returns, so the count is polled.
    // Starting from 99 keeps a call that writes nothing from passing as 0 holders.
    EXPECT_TRUE(Eventually([&] {
        uint16_t holders = 99;
        return ZpHostSegmentHolders(segment, &holders) == 0 && holders == 0;
    })) << "the keeper still holds the freed segment";

    // The registry must start again from nothing: a new registration makes a segment anew and is
    // its only entry.
    ASSERT_EQ(ZPEXITREGISTER(&block), HandlerOk);
    EXPECT_EQ(Names(ListRegistry(true)), std::vector<std::string>{"Only/MOD/P"});
}

TEST_F(RegistryTest, NoRoomLeavesTheRegistryAsItWas) {
    HandlerEntry keep = Block("Keep", "KEEPMOD", "KEEPPROC");
    HandlerEntry lost = Block("Lost", "LOSTMOD", "LOSTPROC");
    uint16_t flag = 0;
    // This makes the first registry call before a fault is set, so that whatever a first call does
    // cannot use up a fault meant for the registrations below.
    ASSERT_EQ(ZPSUBCOMQUERY("warm-up", "", &flag, nullptr), HandlerNotRegistered);
    // The first registration: the segment itself cannot be made, then its name cannot be added.
    ZpHostInjectFault("DosAllocSeg", 1, ZP_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ZPSUBCOMREGISTER(&keep), HandlerNoMemory);
    ZpHostInjectFault("DosReallocSeg", 1, ZP_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ZPSUBCOMREGISTER(&keep), HandlerNoMemory);
    // The second attempt got its segment but no room for the name. The segment must be given up
    // again, so that both shared fields read as if nothing had been tried.
    EXPECT_EQ(zorp::Shared().subcomSegment, 0);
    EXPECT_EQ(zorp::Shared().subcomHead, 0u);

    ASSERT_EQ(ZPSUBCOMREGISTER(&keep), HandlerOk);
    // Growing for the record, then its name, its module, its procedure fails in turn: a failed
    // attempt keeps the room it gained, so the next one grows once more before it fails.
    const char *steps[] = {"record", "name", "module", "procedure"};
    for (const char *step : steps) {
        // For "record" the first growth fails. For "name" growth 1 makes room for the record and
        // growth 2, for the name, fails; for "module" the record already fits, so growth 1 is the
        // name and growth 2 the module. "procedure" moves on by one in the same way.
        const uint32_t nth = step == steps[0] ? 1 : 2;
        ZpHostInjectFault("DosReallocSeg", nth, ZP_ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(ZPSUBCOMREGISTER(&lost), HandlerNoMemory) << step;
        // Clears a fault that did not fire, so that it cannot hit a later step or the registration
        // after the loop.
        ZpHostClearFaults();
        // A failed attempt may leave spare room in the segment but no visible entry: Keep must
        // still be the only one, with its strings intact.
        EXPECT_EQ(Names(ListRegistry()), std::vector<std::string>{"Keep/KEEPMOD/KEEPPROC"}) << step;
    }
    EXPECT_EQ(ZPSUBCOMREGISTER(&lost), HandlerOk);
    EXPECT_EQ(Names(ListRegistry()), (std::vector<std::string>{"Lost/LOSTMOD/LOSTPROC", "Keep/KEEPMOD/KEEPPROC"}));

    // A registry segment holds at most 65,535 bytes: a name that does not fit is refused whole.
    const std::string huge(40000, 'h');
    // The entry holds only a pointer into `huge`, so the string must stay alive and unchanged
    // until the registration has returned.
    HandlerEntry first = Block(huge.c_str(), nullptr, nullptr);
    ASSERT_EQ(ZPSUBCOMREGISTER(&first), HandlerOk);
    const std::string other(40000, 'o');
    HandlerEntry second = Block(other.c_str(), nullptr, nullptr);
    // Two names of 40,000 bytes need 80,000, more than the 65,535 a segment can hold, while the
    // first one fitted beside Keep and Lost.
    EXPECT_EQ(ZPSUBCOMREGISTER(&second), HandlerNoMemory);
    // The three entries are the huge name, Lost and Keep. The refused name must not damage any of
    // them.
    EXPECT_EQ(ListRegistry().size(), 3u);
    EXPECT_EQ(ListRegistry().at(0).name, huge);
    EXPECT_EQ(Names(ListRegistry()).at(2), "Keep/KEEPMOD/KEEPPROC");
}

TEST_F(RegistryTest, NullPointersAreNeverFollowed) {
    HandlerEntry nameless = Block(nullptr, "MOD", "P");
    uint16_t word = 5;
    EXPECT_EQ(ZPSUBCOMREGISTER(nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITREGISTER(nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMREGISTER(&nameless), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITREGISTER(&nameless), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMDROP(nullptr, "MOD"), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITDROP(nullptr, nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMQUERY(nullptr, "", &word, nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITQUERY(nullptr, "", &word, nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMLOAD(nullptr, ""), HandlerNotRegistered);
    EXPECT_EQ(ZPSUBCOMEXECUTE(nullptr, "", nullptr, nullptr, &word, nullptr), HandlerNotRegistered);
    EXPECT_EQ(ZPEXITEXECUTE(nullptr, nullptr, nullptr, nullptr), ExitUnresolved);
    // A null name leaves the flag as it was, unlike an absent name, which sets it to 0.
    EXPECT_EQ(word, 5);
    EXPECT_EQ(zorp::Shared().subcomHead, 0u);
    EXPECT_EQ(zorp::Shared().exitHead, 0u);
}

// Without a keeper every export reports the family's attach code and writes nothing.
TEST_F(InstanceTest, WithoutKeeperEveryExportReports1004) {
    // The block and the names are valid, so the missing keeper alone accounts for the codes below.
    HandlerEntry block = Block("X", "MOD", "P");
    uint16_t word = 5;
    // Neither 77 nor the 5 above is a value the calls would produce here, so both show at the end
    // that no output was written.
    ZpFarPtr head = 77;
    EXPECT_EQ(ZPSUBCOMREGISTER(&block), HandlerApiUnavailable);
    EXPECT_EQ(ZPEXITREGISTER(&block), HandlerApiUnavailable);
    EXPECT_EQ(ZPSUBCOMDROP("X", ""), HandlerApiUnavailable);
    EXPECT_EQ(ZPEXITDROP("X", ""), HandlerApiUnavailable);
    EXPECT_EQ(ZPSUBCOMQUERY("X", "", &word, nullptr), HandlerApiUnavailable);
    EXPECT_EQ(ZPEXITQUERY("X", "", &word, nullptr), HandlerApiUnavailable);
    EXPECT_EQ(ZPSUBCOMLOAD("X", ""), HandlerApiUnavailable);
    EXPECT_EQ(ZPSUBCOMEXECUTE("X", "", nullptr, nullptr, &word, nullptr), HandlerApiUnavailable);
    // The exit registry's execute call reports ExitUnresolved here, the same value it gives for a
    // null name, and not HandlerApiUnavailable.
    EXPECT_EQ(ZPEXITEXECUTE("X", "", nullptr, nullptr), ExitUnresolved);
    EXPECT_EQ(ZPSUBCOMDUMP(&head), HandlerApiUnavailable);
    EXPECT_EQ(word, 5);
    EXPECT_EQ(head, 77u);
}

} // namespace
} // namespace zptest
