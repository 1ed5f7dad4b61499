// Application certificates from request files, made with the openssl command
// line and checked against the current root.

#include "sealkeeper/tests/CaTestSupport.h"

#include <thread>

namespace sktest {
namespace {

using namespace std::chrono_literals;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 600 && !condition(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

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
        writeFile(world.root / "restart.sh",
                  "#!/bin/sh\nIFS='|'; echo \"$#:$*\" >> '" + (world.root / "restarts.log").string() + "'\n");
        fs::permissions(world.root / "restart.sh", fs::perms::owner_all);
    }

    std::string certificateEntry(const std::string& name, const std::string& type) const {
        return R"({"files":{"privateKey":{"file":")" + (app / (name + ".key")).string() +
               R"(","user":"www","group":"web","mod":600},"certificate":{"file":")" + (app / (name + "." + type)).string() +
               R"(","type":")" + type + R"(","user":"www","group":"web","mod":644}},"csrconfig":"csr.cnf","csrext":"app.ext"})";
    }
    std::string requestFile(const std::string& entries, const std::string& restart) const {
        return R"({"app":[{"name":"web","restartCommand":")" + restart + R"(","certificates":[)" + entries + "]}]}";
    }
    std::vector<std::string> restarts() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(world.root / "restarts.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool verifies(const fs::path& pem) const {
        const Shell check = sh("openssl verify -CAfile " + q(world.caFile("rootca.crt")) + " " + q(pem));
        return check.status == 0 && check.output.find(": OK") != std::string::npos;
    }
    bool derVerifies(const fs::path& der) const {
        const fs::path pem = world.root / "from-der.pem";
        return sh("openssl x509 -inform DER -in " + q(der) + " -out " + q(pem)).status == 0 && verifies(pem);
    }

    CaWorld world{"appcert"};
    FakeSudo sudo{world.root};
    fs::path cr;
    fs::path app;
};

TEST_F(AppCertificates, IssuedOnceVerifiedWithOwnersAndOneRestartThenReissuedAfterAHostNameChange) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "pem") + "," + certificateEntry("web", "DER"),
                                           (world.root / "restart.sh").string() + " one  two"));
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }));

    EXPECT_TRUE(verifies(app / "web.pem"));
    EXPECT_TRUE(derVerifies(app / "web.DER"));
    EXPECT_NE(sh("openssl x509 -noout -ext subjectAltName -in " + q(app / "web.pem")).output.find("DNS:gateway-one"),
              std::string::npos);
    EXPECT_NE(readFile(app / "web.key").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(fs::status(app / "web.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto key = (app / "web.key").string();
    const auto pem = (app / "web.pem").string();
    const std::vector<std::string> calls = sudo.calls();
    ASSERT_EQ(calls.size(), 8u);
    const std::vector<std::string> firstCalls(calls.begin(), calls.begin() + 4);
    EXPECT_EQ(firstCalls, (std::vector<std::string>{"/usr/bin/chmod 600 " + key, "/usr/bin/chown www:web " + key,
                                                   "/usr/bin/chmod 644 " + pem, "/usr/bin/chown www:web " + pem}));
    // Split at every single space: two spaces give an empty argument.
    EXPECT_EQ(restarts(), std::vector<std::string>{"3:one||two"});
    EXPECT_TRUE(fs::exists(cr / "csr.cnf.tmp"));
    EXPECT_TRUE(fs::exists(cr / "csr.cnf.tmp.csr"));

    // Valid certificates are left alone and nothing is restarted.
    const std::string before = readFile(app / "web.pem") + readFile(app / "web.DER");
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }));
    EXPECT_EQ(readFile(app / "web.pem") + readFile(app / "web.DER"), before);
    EXPECT_EQ(restarts().size(), 1u);

    // A new host name makes a new root; both certificates fail against it and are made again.
    world.os.setHostname("gateway-two");
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }));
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

TEST_F(AppCertificates, UnknownTypeStopsTheRunAndAMissingRequestDirectoryFailsIt) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "crt"), "/bin/true"));
    Impl& ca = world.make();
    const Error err = ca.RenewIfNecessary();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "unknown file type, use default PEM");
    EXPECT_FALSE(fs::exists(app / "web.crt"));
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }));

    fs::remove_all(cr);
    EXPECT_TRUE(ca.RenewIfNecessary());
    EXPECT_FALSE(ca.IsRenewing());
}

TEST_F(AppCertificates, RestRenewalMakesANewRootAndRestartsOnlyAfterTheRelease) {
    writeFile(cr / "web.json", requestFile(certificateEntry("web", "pem"), (world.root / "restart.sh").string()));
    Impl& ca = world.make();
    ASSERT_FALSE(ca.RenewIfNecessary());
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }));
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
    ASSERT_TRUE(eventually([&] { return !ca.IsRenewing(); }));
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

}  // namespace
}  // namespace sktest
