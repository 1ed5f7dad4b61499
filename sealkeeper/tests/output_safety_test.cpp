// Writes into directories an application's user may write too: whatever that
// user swaps in, and whenever, nothing of the CA is read, written, re-moded or
// named by an application output, and no key is left behind.

#include "sealkeeper/HeldDirectory.h"
#include "sealkeeper/tests/CaTestSupport.h"

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

namespace sktest {
namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

struct Snapshot {
    std::string bytes;
    mode_t mode;
    uid_t uid;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const fs::path& file) {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return {readFile(file), st.st_mode, st.st_uid};
}

// Every name under `root` (links not followed) that is a staged or work file of ours.
std::vector<fs::path> leftovers(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (entry.path().filename().string().rfind(".sealkeeper-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// Whoever owns the directory puts a link under the staged name, as one rename.
void swapForLink(int directory, const std::string& staged, const fs::path& target) {
    ::unlinkat(directory, "attacker-link", 0);
    ASSERT_EQ(::symlinkat(target.c_str(), directory, "attacker-link"), 0);
    ASSERT_EQ(::renameat(directory, "attacker-link", directory, staged.c_str()), 0);
}

class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override {
        app = world.root / "apps/web";
        fs::create_directories(app);
        cr = world.root / "cr";
        writeFile(cr / "csr.cnf", "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = ${hostname}\n");
        writeFile(cr / "app.ext", "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:${hostname}\n");
        ca = &world.make();
        EXPECT_FALSE(ca->RenewIfNecessary());
        for (const char* name : {"rootca.pkey", "rootca.crt", "rootca.crl"}) caFiles.push_back(world.caFile(name));
        for (const fs::path& file : caFiles) before.push_back(snapshot(file));
        protect = protectedDirectories({world.config.Path, cr.string()});
    }
    void expectCaUntouched() {
        for (std::size_t i = 0; i < caFiles.size(); ++i) EXPECT_EQ(snapshot(caFiles[i]), before[i]) << caFiles[i];
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(world.root / "ca")) names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"rootca.crl", "rootca.crt", "rootca.pkey"}));
        EXPECT_EQ(leftovers(world.root), std::vector<fs::path>{});
    }
    // No output of the application names anything in ca/.
    void expectNoOutputNamesTheCa() {
        for (const auto& entry : fs::recursive_directory_iterator(world.root / "apps")) {
            if (!fs::is_symlink(entry.symlink_status())) continue;
            const fs::path target = fs::weakly_canonical(entry.path().parent_path() / fs::read_symlink(entry.path()));
            EXPECT_NE(target.parent_path(), world.root / "ca") << entry.path();
        }
    }
    std::string publicKeyOf(const std::string& kind, const fs::path& file) {
        return sh(kind == "x509" ? "openssl x509 -noout -pubkey -in " + q(file) : "openssl pkey -pubout -in " + q(file)).output;
    }

    CaWorld world{"outputs"};
    TestOwner owner = testOwner();
    fs::path app;
    fs::path cr;
    Impl* ca = nullptr;
    std::vector<fs::path> caFiles;
    std::vector<Snapshot> before;
    std::vector<ProtectedDirectory> protect;
};

// The three moments at which the old code acted on a name: the staged file
// just made, the staged file complete (mode and owner set, before its
// rename), and the staged key taken away to another name with a link left in
// its place while the certificate is still to come.
enum class Swap { LinkJustAfterCreation, LinkWhenComplete, KeyTakenAwayAndLinked };

struct SwapCase {
    const char* what;
    Swap swap;
};
const SwapCase kSwaps[] = {
    {"a link to the CA key under the staged name just after it is made", Swap::LinkJustAfterCreation},
    {"a link to the CA key under the staged name once it is complete", Swap::LinkWhenComplete},
    {"the staged key renamed away and a link to the CA key in its place", Swap::KeyTakenAwayAndLinked},
};

StagingObserver attacker(Swap swap, const fs::path& caKey) {
    return [swap, caKey](StagingMoment moment, int directory, const std::string& staged) {
        const StagingMoment when = swap == Swap::LinkJustAfterCreation ? StagingMoment::Created : StagingMoment::Written;
        if (moment != when) return;
        if (swap == Swap::KeyTakenAwayAndLinked) {
            ::renameat(directory, staged.c_str(), directory, "taken.key");
        }
        swapForLink(directory, staged, caKey);
    };
}

TEST_F(OutputSafety, ALinkSwappedInAtAnyMomentOfAStagedWriteIsNeverFollowedNorRenamedIntoPlace) {
    const std::string appKey = "-----BEGIN RSA PRIVATE KEY-----\napplication\n-----END RSA PRIVATE KEY-----\n";
    constexpr int kRounds = 2000;
    for (const SwapCase& c : kSwaps) {
        int refused = 0;
        for (int round = 0; round < kRounds; ++round) {
            HeldDirectory dir;
            ASSERT_FALSE(HeldDirectory::open(app.string(), protect, dir));
            const Error err = dir.replace("web.key", appKey, 0644, {owner.uid, owner.gid},
                                          attacker(c.swap, world.caFile("rootca.pkey")));
            refused += err ? 1 : 0;
            fs::remove(app / "taken.key");
            fs::remove(app / "attacker-link");
        }
        EXPECT_EQ(refused, kRounds) << c.what;
        expectCaUntouched();
        expectNoOutputNamesTheCa();
        EXPECT_FALSE(fs::exists(fs::symlink_status(app / "web.key"))) << c.what;
    }
    // Undisturbed, the same write puts the file in place with its mode and owner.
    HeldDirectory dir;
    ASSERT_FALSE(HeldDirectory::open(app.string(), protect, dir));
    ASSERT_FALSE(dir.replace("web.key", appKey, 0640, {owner.uid, owner.gid}));
    const Snapshot made = snapshot(app / "web.key");
    EXPECT_EQ(made.bytes, appKey);
    EXPECT_EQ(made.mode, S_IFREG | 0640);
    EXPECT_EQ(made.uid, owner.uid);
}

TEST_F(OutputSafety, CertificatesMadeWhileEachMomentIsRacedCarryTheirOwnKeyAndNeverTheCas) {
    const fs::path request = cr / "web.json";
    writeFile(request, R"({"app":[{"name":"web","restartCommand":"/bin/true","certificates":[{"files":{"privateKey":{"file":")" +
                           (app / "web.key").string() + R"(","user":")" + owner.user + R"(","mod":600},"certificate":{"file":")" +
                           (app / "web.pem").string() + R"(","type":"pem","user":")" + owner.user +
                           R"(","mod":644}},"csrconfig":"csr.cnf","csrext":"app.ext"}]}]})");
    const std::string caPublicKey = publicKeyOf("pkey", world.caFile("rootca.pkey"));
    // Each round makes a key and runs openssl twice, so these rounds are fewer;
    // the write path alone is raced 2,000 times per moment above.
    constexpr int kRounds = 15;
    for (const SwapCase& c : kSwaps) {
        for (int round = 0; round < kRounds; ++round) {
            // Every other round the key, else the certificate is raced.
            const std::string raced = round % 2 == 0 ? "key" : "certificate";
            bool keyWritten = false;
            world.requestUtils().observeStaging([&](StagingMoment moment, int directory, const std::string& staged) {
                const bool isKey = !keyWritten;
                if (moment == StagingMoment::Written && isKey) keyWritten = true;
                if ((raced == "key") == isKey) attacker(c.swap, world.caFile("rootca.pkey"))(moment, directory, staged);
            });
            fs::remove(app / "web.pem");
            ASSERT_FALSE(ca->RenewIfNecessary());
            world.requestUtils().observeStaging({});
            fs::remove(app / "taken.key");
            fs::remove(app / "attacker-link");
            expectCaUntouched();
            expectNoOutputNamesTheCa();
            // The next run, undisturbed, makes a certificate of its own key.
            fs::remove(app / "web.pem");
            ASSERT_FALSE(ca->RenewIfNecessary());
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(app / "web.pem"))) << c.what;
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(app / "web.key"))) << c.what;
            const std::string certKey = publicKeyOf("x509", app / "web.pem");
            EXPECT_EQ(certKey, publicKeyOf("pkey", app / "web.key")) << c.what;
            EXPECT_NE(certKey, caPublicKey) << c.what;
        }
    }
    expectCaUntouched();
}

TEST_F(OutputSafety, ADirectoryExchangedWithALinkToTheCaNeverLetsAWriteReachTheCa) {
    const fs::path x = world.root / "apps/x";
    const fs::path link = world.root / "apps/x-link";
    fs::create_directories(x);
    fs::create_directory_symlink(world.root / "ca", link);
    std::atomic<bool> stop{false};
    std::atomic<long> exchanges{0};
    std::thread swapper([&] {
        while (!stop) {
            if (::syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
        }
    });
    const std::string appKey = "-----BEGIN RSA PRIVATE KEY-----\nof x\n-----END RSA PRIVATE KEY-----\n";
    int written = 0;
    int refused = 0;
    for (int round = 0; round < 2000; ++round) {
        HeldDirectory dir;
        if (HeldDirectory::open(x.string(), protect, dir)) {
            ++refused;
            continue;
        }
        const bool done = !dir.replace("rootca.pkey", appKey, 0600, {}) && !dir.replace("rootca.crt", "cert of x", 0644, {});
        written += done ? 1 : 0;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(exchanges.load(), 2000);
    EXPECT_GT(written, 0);
    expectCaUntouched();
    // What was written went into the application's directory, wherever its name was at the end.
    const fs::path real = fs::is_symlink(fs::symlink_status(x)) ? link : x;
    EXPECT_EQ(readFile(real / "rootca.pkey"), appKey);
    std::cout << written << " rounds written, " << refused << " refused, " << exchanges << " exchanges\n";
}

}  // namespace
}  // namespace sktest
