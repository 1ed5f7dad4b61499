// The SD-card service on a real LUKS volume: a file on a loop device, with the
// real cryptsetup for what only reads the card (its header, a key test). The
// steps that would change the machine (a mapping, a mount, the engine) go to
// the fake tools: opening a mapping needs device-mapper, which test machines
// may lack, and a test must not leave one behind where it has it.

#include "appwarden/Api.h"
#include "appwarden/tests/FakeRoot.h"
#include "common/process/ChildProcess.h"

#include <gtest/gtest.h>

namespace appwarden::test {
namespace {

proc::Result run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    proc::Command c;
    c.argv = std::move(argv);
    c.input = std::move(input);
    c.mergeErrorIntoOutput = true;
    c.timeout = std::chrono::seconds(120);
    return proc::run(c);
}

// Real cryptsetup (through the real sudo) for the header check and the key test; the fakes for the rest.
class CardReadsOnRealCryptsetup final : public CmdRunner {
public:
    explicit CardReadsOnRealCryptsetup(CmdRunner& fakes) : fakes_(fakes) {}
    proc::Result CombinedOutput(const std::string& command, const std::vector<std::string>& args) override {
        return (readsOnly(command, args) ? real_ : fakes_).CombinedOutput(command, args);
    }
    proc::Result CombinedOutputWithStdin(const std::string& input, const std::string& command,
                                         const std::vector<std::string>& args) override {
        return (readsOnly(command, args) ? real_ : fakes_).CombinedOutputWithStdin(input, command, args);
    }

private:
    static bool readsOnly(const std::string& command, const std::vector<std::string>& args) {
        return command == "cryptsetup" && !args.empty() &&
               (args[0] == "isLuks" || (args[0] == "open" && args.size() > 1 && args[1] == "--test-passphrase"));
    }
    SudoCmdRunner real_{"sudo"};
    CmdRunner& fakes_;
};

class RealLuksVolume : public ::testing::Test {
protected:
    void SetUp() override {
        skeleton::log::setLevel(7);
        if (run({"sudo", "-n", "cryptsetup", "--version"}).exitStatus != 0) {
            GTEST_SKIP() << "cryptsetup cannot be run through sudo -n here";
        }
        const std::string image = (root.path() / "card.img").string();
        ASSERT_EQ(run({"truncate", "-s", "32M", image}).exitStatus, 0);
        const proc::Result loop = run({"losetup", "--find", "--show", image});
        if (loop.exitStatus != 0) {
            GTEST_SKIP() << "no loop device can be made here: " << loop.output;
        }
        device = loop.output.substr(0, loop.output.find('\n'));
        config.MMCDevice = device;
    }
    void TearDown() override {
        if (!device.empty()) run({"losetup", "--detach", device});
    }

    // A LUKS2 header whose one key is `key`; a cheap key derivation, so the test stays quick.
    void luksFormat(const std::string& key) {
        const proc::Result r = run({"cryptsetup", "luksFormat", "-q", "--type", "luks2", "--pbkdf", "pbkdf2",
                                    "--pbkdf-force-iterations", "1000", device, "-"},
                                   key);
        ASSERT_EQ(r.exitStatus, 0) << r.output;
    }
    // The exit status of cryptsetup's own key test: 0 when `key` opens the volume, 2 when it does not.
    int keyTest(const std::string& key) {
        return run({"cryptsetup", "open", "--test-passphrase", "--key-file=-", device}, key).exitStatus;
    }

    FakeRoot root;
    std::string device;
    SDCardConfig config{"/mnt/appwarden-luks-test", ""};
    appwarden::JSONFileDb db{skeleton::DbConfig{root.path().string()}, "appwarden"};
    SudoCmdRunner fakes{root.sudo()};
    CardReadsOnRealCryptsetup runner{fakes};
    OsFileSystem files;  // the machine's own: the loop device's node
    QuietPortainer portainer;
    DockerService docker{db, fakes, portainer};
    SDCardService sdcard{db, config, runner, files, docker};
};

TEST_F(RealLuksVolume, ARefusedPassphraseLeavesTheStoredOneTheOneThatOpensTheVolume) {
    const std::string good = "goodpassphrase-A1";
    luksFormat(appwarden::passphraseHash(good));
    ASSERT_FALSE(db.SetPassphrase(good));
    ASSERT_EQ(keyTest(db.GetPassphraseHash()), 0);

    skeleton::ServiceRouter router = NewRouter(sdcard, docker);
    http::Request request;
    request.method = "POST";
    request.path = request.target = "/api/appwarden/v1/sdcard/passphrase";
    request.body = R"("otherpassphrase-B2")";
    request.headers.emplace("X-ROLE", "ADMIN");
    const http::Response answer = router.serve(request);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find(kPassphraseDoesNotOpenTheCard), std::string::npos) << answer.body;

    EXPECT_EQ(db.GetPassphrase(), good);
    EXPECT_EQ(appwarden::JSONFileDb(skeleton::DbConfig{root.path().string()}, "appwarden").GetPassphrase(), good);
    EXPECT_EQ(keyTest(db.GetPassphraseHash()), 0);
    EXPECT_EQ(keyTest(appwarden::passphraseHash("otherpassphrase-B2")), 2);
    // Nothing was done to the card: no engine stop, no unmount, no unlock.
    EXPECT_TRUE(root.calls().empty());

    // The card's own passphrase is taken while the store holds one that does not open it.
    ASSERT_FALSE(db.SetPassphrase("set while no card was in"));
    EXPECT_FALSE(sdcard.UpdatePassphrase(good));
    EXPECT_EQ(db.GetPassphrase(), good);
    EXPECT_EQ(keyTest(db.GetPassphraseHash()), 0);
}

}  // namespace
}  // namespace appwarden::test
