// Application certificates from request files, made with the openssl command
// line and checked against the current root.

#include "sealkeeper/tests/CaTestSupport.h"

#include "common/testing/FakeCommands.h"

#include <regex>
#include <set>
#include <thread>

namespace sktest {
namespace {

using namespace std::chrono_literals;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class AppCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        cr = world.root / "cr";
        app = world.root / "app";
        fs::create_directories(app);
        writeFile(cr / "csr.cnf", "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = ${hostname}\nO = Web\n");
        writeFile(cr / "app.ext",
                  "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
                  "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:${hostname}\n");
        fakes.addScript("restart", "");
    }

    std::string certificateEntry(const std::string& name, const std::string& type) const {
        return R"({"files":{"privateKey":{"file":")" + (app / (name + "-" + type + ".key")).string() +
               R"(","user":")" + owner.user + R"(","group":")" + owner.group + R"(","mod":600},"certificate":{"file":")" +
               (app / (name + "." + type)).string() + R"(","type":")" + type + R"(","user":")" + owner.user +
               R"(","group":")" + owner.group + R"(","mod":644}},"csrconfig":"csr.cnf","csrext":"app.ext"})";
    }
    std::string requestFile(const std::string& entries, const std::string& restart) const {
        return R"({"app":[{"name":"web","restartCommand":")" + restart + R"(","certificates":[)" + entries + "]}]}";
    }
    // The argument vectors the restart command was called with, one per restart.
    std::vector<veltra::testing::Argv> restarts() const { return fakes.calls("restart"); }
    bool verifies(const fs::path& pem) const {
        const Shell check = sh("openssl verify -CAfile " + q(world.caFile("rootca.crt")) + " " + q(pem));
        return check.status == 0 && check.output.find(": OK") != std::string::npos;
    }
    bool derVerifies(const fs::path& der) const {
        const fs::path pem = world.root / "from-der.pem";
        return sh("openssl x509 -inform DER -in " + q(der) + " -out " + q(pem)).status == 0 && verifies(pem);
    }

    CaWorld world{"appcert"};
    veltra::testing::FakeCommands fakes{world.root / "fakes"};
    TestOwner owner = testOwner();
    fs::path cr;
    fs::path app;
};

TEST_F(AppCertificates, IssuedOnceVerifiedWithOwnersAndOneRestartThenReissuedAfterAHostNameChange) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "pem") + "," + certificateEntry("web", "DER"),
                                           fakes.program("restart") + " one  two"));
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));

    EXPECT_TRUE(verifies(app / "web.pem"));
    EXPECT_TRUE(derVerifies(app / "web.DER"));
    EXPECT_NE(sh("openssl x509 -noout -ext subjectAltName -in " + q(app / "web.pem")).output.find("DNS:gateway-one"),
              std::string::npos);
    EXPECT_NE(readFile(app / "web-pem.key").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(fs::status(app / "web-pem.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Mode and owner are those of the request, on each of the four files.
    for (const auto& [file, mode] : {std::pair{app / "web-pem.key", 0600}, {app / "web.pem", 0644},
                                     {app / "web-DER.key", 0600}, {app / "web.DER", 0644}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << file;
        EXPECT_EQ(st.st_uid, owner.uid) << file;
        EXPECT_EQ(st.st_gid, owner.gid) << file;
    }
    for (const fs::path& dir : {app, cr}) {
        for (const auto& file : fs::directory_iterator(dir)) {
            EXPECT_EQ(file.path().filename().string().rfind(".sealkeeper-", 0), std::string::npos) << file.path();
        }
    }
    // Split at every single space: two spaces give an empty argument.
    EXPECT_EQ(restarts(), (std::vector<veltra::testing::Argv>{{"one", "", "two"}}));
    EXPECT_TRUE(fs::exists(cr / "csr.cnf.tmp"));
    EXPECT_TRUE(fs::exists(cr / "csr.cnf.tmp.csr"));

    // Valid certificates are left alone and nothing is restarted.
    const std::string before = readFile(app / "web.pem") + readFile(app / "web.DER");
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    EXPECT_EQ(readFile(app / "web.pem") + readFile(app / "web.DER"), before);
    EXPECT_EQ(restarts().size(), 1u);

    // A new host name makes a new root; both certificates fail against it and are made again.
    world.os.setHostname("gateway-two");
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    EXPECT_TRUE(verifies(app / "web.pem"));
    EXPECT_TRUE(derVerifies(app / "web.DER"));
    EXPECT_NE(sh("openssl x509 -noout -subject -in " + q(app / "web.pem")).output.find("CN = gateway-two"),
              std::string::npos);
    EXPECT_EQ(restarts().size(), 2u);
}

TEST_F(AppCertificates, BadRequestFilesAreSkippedAndTheOthersServed) {
    writeFile(cr / "a-broken.json", "{\"app\": [");
    // A key path inside the CA directory would overwrite the root key.
    writeFile(cr / "b-root-key.json",
              R"({"app":[{"name":"evil","certificates":[{"files":{"privateKey":{"file":")" +
                  world.caFile("rootca.pkey").string() + R"("},"certificate":{"file":")" + (app / "x.pem").string() +
                  R"(","type":"pem"}},"csrconfig":"csr.cnf","csrext":"app.ext"}]}]})");
    writeFile(cr / "c-escape.json", requestFile(certificateEntry("web", "pem"), "/bin/true").replace(
                                        requestFile(certificateEntry("web", "pem"), "/bin/true").find("csr.cnf"), 7,
                                        "../csr.cnf"));
    writeFile(cr / "d-good.json", requestFile(certificateEntry("good", "pem"), "/bin/true"));
    writeFile(cr / "notes.txt", "not a request");
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    EXPECT_TRUE(verifies(app / "good.pem"));
    EXPECT_FALSE(fs::exists(app / "x.pem"));
    EXPECT_FALSE(fs::exists(app / "web.pem"));
    EXPECT_NE(readFile(world.caFile("rootca.pkey")).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(verifies(app / "good.pem"));
}

TEST_F(AppCertificates, AMissingRequestDirectoryFailsTheRun) {
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));

    fs::remove_all(cr);
    EXPECT_TRUE(ca.RenewIfNecessary());
    EXPECT_FALSE(ca.IsRenewing());
}

TEST_F(AppCertificates, RestRenewalMakesANewRootAndRestartsOnlyAfterTheRelease) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "pem"), fakes.program("restart")));
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    const std::string oldSerial = sh("openssl x509 -noout -serial -in " + q(world.caFile("rootca.crt"))).output;
    ASSERT_EQ(restarts().size(), 1u);

    auto release = std::make_shared<RestartRelease>(std::chrono::steady_clock::now() + 60s);
    ASSERT_FALSE(ca.RenewRootCA(release));
    EXPECT_NE(sh("openssl x509 -noout -serial -in " + q(world.caFile("rootca.crt"))).output, oldSerial);
    EXPECT_TRUE(verifies(app / "web.pem"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ca.IsRenewing());
    EXPECT_EQ(restarts().size(), 1u);
    release->release();
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    EXPECT_EQ(restarts().size(), 2u);
    EXPECT_EQ(world.norix.notices(), (std::vector<std::string>{"new", "new"}));

    // With the certificate file removed by hand the renewal answers the removal error and makes nothing.
    fs::remove(world.caFile("rootca.crt"));
    const Error err = ca.RenewRootCA(std::make_shared<RestartRelease>(std::chrono::steady_clock::now()));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("No such file"), std::string::npos) << *err;
    EXPECT_FALSE(fs::exists(world.caFile("rootca.crt")));
    EXPECT_FALSE(ca.IsRenewing());
}

TEST_F(AppCertificates, OverLongNameIsSkippedLikeOtherBadRequestFilesAndTheOthersServed) {
    const std::string longName(300, 'n');
    writeFile(cr / "a-long.json", requestFile(certificateEntry(longName, "pem"), "/bin/true"));
    writeFile(cr / "b-good.json", requestFile(certificateEntry("good", "pem"), "/bin/true"));
    Impl& ca = world.make();
    ::testing::internal::CaptureStdout();
    const Error err = ca.RenewIfNecessary();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << *err;
    EXPECT_TRUE(verifies(app / "good.pem"));
    EXPECT_NE(log.find("CA: skipping CRF " + (cr / "a-long.json").string() + ": refused privateKey.file: a name of 308 bytes"),
              std::string::npos)
        << log;
}

TEST_F(AppCertificates, CertificateThatIsNotOfItsKeyIsMadeAgain) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "pem"), fakes.program("restart")));
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    const fs::path key = app / "web-pem.key";
    const auto modulus = [&](const std::string& kind, const fs::path& file) {
        return sh("openssl " + kind + " -noout -modulus -in " + q(file)).output;
    };
    ASSERT_EQ(modulus("x509", app / "web.pem"), modulus("rsa", key));

    // As a crash between the two renames, or a key made again by hand, leaves them.
    ASSERT_EQ(sh("openssl genrsa -traditional -out " + q(key) + " 2048").status, 0);
    ASSERT_NE(modulus("x509", app / "web.pem"), modulus("rsa", key));
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    EXPECT_EQ(modulus("x509", app / "web.pem"), modulus("rsa", key));
    EXPECT_TRUE(verifies(app / "web.pem"));
    EXPECT_EQ(restarts().size(), 2u);

    // Once they belong together again nothing more is made.
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
    EXPECT_EQ(restarts().size(), 2u);
}

TEST_F(AppCertificates, StagedFilesLeftByAKilledRunAreRemovedWhenTheCertificateIsMade) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "pem"), "/bin/true"));
    const std::vector<fs::path> stale{app / ".sealkeeper-Ab12Cd", cr / ".sealkeeper-Zz99Yy"};
    for (const fs::path& file : stale) writeFile(file, "-----BEGIN RSA PRIVATE KEY-----\n");
    writeFile(app / ".sealkeeper-notes", "not ours");
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    // A link under a staged name goes too; what it points at stays.
    const std::string rootKey = readFile(world.caFile("rootca.pkey"));
    fs::create_symlink(world.caFile("rootca.pkey"), app / ".sealkeeper-Lk12Lk");
    fs::remove(app / "web.pem");
    ASSERT_FALSE(ca.RenewIfNecessary());
    EXPECT_TRUE(verifies(app / "web.pem"));
    for (const fs::path& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / ".sealkeeper-Lk12Lk")));
    EXPECT_EQ(readFile(world.caFile("rootca.pkey")), rootKey);
    EXPECT_EQ(readFile(app / ".sealkeeper-notes"), "not ours");
}

// What a request may write is decided on the paths with every link resolved.
class RequestLinks : public AppCertificates {
protected:
    struct Snapshot {
        std::string bytes;
        fs::perms mode;
        bool operator==(const Snapshot&) const = default;
    };
    static Snapshot snapshot(const fs::path& file) {
        return {readFile(file), fs::status(file).permissions()};
    }
    std::string entry(const fs::path& key, const fs::path& cert) const {
        return R"({"files":{"privateKey":{"file":")" + key.string() + R"(","mod":644},"certificate":{"file":")" +
               cert.string() + R"(","type":"pem","mod":644}},"csrconfig":"csr.cnf","csrext":"app.ext"})";
    }
    // A first run without requests makes the root CA.
    Impl& caWithRoot() {
        Impl& ca = world.make();
        EXPECT_FALSE(ca.RenewIfNecessary());
        return ca;
    }
    std::string renewLogged(Impl& ca) {
        ::testing::internal::CaptureStdout();
        const Error err = ca.RenewIfNecessary();
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(err) << *err;
        EXPECT_TRUE(eventually([&] { return !ca.IsRenewing(); }, kCaPatience));
        return log;
    }
};

TEST_F(RequestLinks, DirectoryLinkIntoTheCaOrRequestDirectoryIsRefusedAndNothingThereChanges) {
    Impl& ca = caWithRoot();
    fs::create_directory_symlink(world.root / "ca", app / "dirlink");
    fs::create_directory_symlink(cr, app / "crlink");
    fs::create_directories(app / "deep");
    fs::create_directory_symlink(world.root, app / "deep" / "up");
    const struct {
        const char* what;
        fs::path key;
        fs::path cert;
        std::string dir;
    } cases[] = {
        {"root key through a link", app / "dirlink/rootca.pkey", app / "c1.pem", world.config.Path},
        {"root certificate through a link", app / "k2.key", app / "dirlink/rootca.crt", world.config.Path},
        {"root key through a link further up", app / "k3.key", app / "deep/up/ca/rootca.pkey", world.config.Path},
        {"template through a link", app / "crlink/csr.cnf", app / "c4.pem", world.config.CertificateRequestPath},
    };
    const std::vector<fs::path> kept{world.caFile("rootca.pkey"), world.caFile("rootca.crt"),
                                     world.caFile("rootca.crl"), cr / "csr.cnf"};
    std::vector<Snapshot> before;
    for (const fs::path& file : kept) before.push_back(snapshot(file));
    int n = 0;
    for (const auto& c : cases) {
        writeFile(cr / ("evil" + std::to_string(++n) + ".json"), requestFile(entry(c.key, c.cert), "/bin/true"));
    }
    const std::string log = renewLogged(ca);

    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(snapshot(kept[i]), before[i]) << kept[i];
    }
    n = 0;
    for (const auto& c : cases) {
        const fs::path refused = (cr / ("evil" + std::to_string(++n) + ".json"));
        const fs::path linked = c.key.filename() == "rootca.pkey" || c.key.filename() == "csr.cnf" ? c.key : c.cert;
        EXPECT_NE(log.find("CA: skipping CRF " + refused.string() + ": refused " + linked.string() + ": lies in " + c.dir),
                  std::string::npos)
            << c.what << "\n" << log;
    }
    // Nothing of any refused request was written, not even its other file.
    std::set<std::string> inApp;
    for (const auto& file : fs::directory_iterator(app)) inApp.insert(file.path().filename().string());
    EXPECT_EQ(inApp, (std::set<std::string>{"crlink", "deep", "dirlink"}));
    EXPECT_EQ(sh("openssl x509 -noout -modulus -in " + q(world.caFile("rootca.crt"))).output,
              sh("openssl rsa -noout -modulus -in " + q(world.caFile("rootca.pkey"))).output);
}

TEST_F(RequestLinks, LinkAtAnOutputIsReplacedAndWhatItPointsAtKept) {
    Impl& ca = caWithRoot();
    const fs::path outside = world.root / "outside";
    fs::create_directories(outside);
    fs::create_directories(app / "sym");
    std::vector<fs::path> victims;
    for (const std::string name : {"victim1", "victim2", "victim3", "victim4"}) {
        victims.push_back(outside / name);
        writeFile(victims.back(), "precious " + name + "\n");
        fs::permissions(victims.back(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // The certificate, the key, and the signing request and filled template in the request directory.
    fs::create_symlink(victims[0], app / "sym/c1.pem");
    fs::create_symlink(victims[1], app / "sym/k1.key");
    fs::create_symlink(victims[2], cr / "csr.cnf.tmp.csr");
    fs::create_symlink(victims[3], cr / "csr.cnf.tmp");
    std::vector<Snapshot> before;
    for (const fs::path& file : victims) before.push_back(snapshot(file));
    writeFile(cr / "web.json", requestFile(entry(app / "sym/k1.key", app / "sym/c1.pem"), "/bin/true"));
    renewLogged(ca);

    for (std::size_t i = 0; i < victims.size(); ++i) {
        EXPECT_EQ(snapshot(victims[i]), before[i]) << victims[i];
    }
    for (const fs::path& made : {app / "sym/c1.pem", app / "sym/k1.key", cr / "csr.cnf.tmp.csr", cr / "csr.cnf.tmp"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made))) << made;
    }
    EXPECT_TRUE(verifies(app / "sym/c1.pem"));
    EXPECT_EQ(sh("openssl x509 -noout -modulus -in " + q(app / "sym/c1.pem")).output,
              sh("openssl rsa -noout -modulus -in " + q(app / "sym/k1.key")).output);
    // Nothing staged is left behind.
    for (const fs::path& dir : {app / "sym", cr}) {
        for (const auto& file : fs::directory_iterator(dir)) {
            EXPECT_EQ(file.path().filename().string().rfind(".sealkeeper-", 0), std::string::npos) << file.path();
        }
    }
}

}  // namespace
}  // namespace sktest
