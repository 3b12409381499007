// The library's shared data made by another layout: a process refuses them and says so, rather
// than reading fields where they are not.
#include "core/shared_data.h"
#include "support/harness.h"

namespace {

class SharedDataTest : public zptest::InstanceTest {
protected:
    // What zorpctl, a user of the library, says on standard error in `instance`.
    static std::string LibraryComplaint(const std::string &instance) {
        return zptest::Run({zptest::BuildPath("bin/zorpctl"), "list", "functions"}, {"ZORP_INSTANCE=" + instance}).err;
    }
};

TEST_F(SharedDataTest, DataOfAnotherLayoutAreRefused) {
    // Zero-filled data that another build made first, held by an agent of their instance.
    const struct {
        const char *what;
        uint32_t size;
    } others[] = {
        {"a smaller record", 64},
        {"the same size, without any layout version", sizeof(zorp::SharedData)},
    };
    for (const auto &other : others) {
        SCOPED_TRACE(other.what);
        const std::string instance = instance_ + "-" + std::to_string(other.size);
        zptest::Agent maker({"ZORP_INSTANCE=" + instance});
        ASSERT_EQ(zptest::Words(maker.Call("moddata ZORPAPI " + std::to_string(other.size))).at(2), "1");
        const std::string err = LibraryComplaint(instance);
        EXPECT_NE(err.find("made by another build"), std::string::npos) << err;
        // Its last process ends normally and takes the instance with it.
        EXPECT_EQ(maker.Wait(), 0);
        EXPECT_TRUE(zptest::InstanceFiles(instance).empty()) << zptest::Joined(zptest::InstanceFiles(instance));
    }

    // Data of this size, written as this build writes them but for the next layout version.
    ZpSelector selector = 0;
    uint16_t first = 0;
    ASSERT_EQ(ZpHostModuleData(
                  "ZORPAPI", sizeof(zorp::SharedData),
                  [](void *data, void *) {
                      auto &shared = *static_cast<zorp::SharedData *>(data);
                      zorp::InitialiseSharedData(shared);
                      shared.layoutVersion = zorp::SharedDataLayout + 1;
                  },
                  nullptr, &selector, &first),
              0);
    ASSERT_EQ(first, 1);
    std::string err = LibraryComplaint(instance_);
    EXPECT_NE(err.find("made by another build"), std::string::npos) << err;

    // An instance whose data this build made is used without complaint.
    err = LibraryComplaint(instance_ + "-own");
    EXPECT_EQ(err.find("another build"), std::string::npos) << err;
}

} // namespace
