// The UI provisioning against a real engine: podman's Docker-compatible API
// service in namespaces of its own. CTest runs every case as a process of its
// own, so the whole story is one case and the service starts once.

#include "appwarden/PortainerService.h"
#include "common/process/ChildProcess.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <unistd.h>

#include <filesystem>

namespace appwarden::test {
namespace {

namespace fs = std::filesystem;

// Ends in a slash because script names are appended directly.
const std::string scripts = std::string(LV_SOURCE_DIR) + "/appwarden/tests/";
// Used both to build the archive and to look the image up later, so the two cannot drift apart.
const std::string imageName = "local/appwarden-ui:test";

// One engine per process, built at the first get(). The constructor either gets the service
// running and fills pid_, or stops early and leaves the reason in skip_. Tests must look at
// skipReason() before they use the socket.
class Engine {
public:
    static Engine& get() {
        static Engine engine;
        return engine;
    }
    const std::string& skipReason() const { return skip_; }
    std::string socket() const { return (dir_ / "podman.sock").string(); }
    const fs::path& dir() const { return dir_; }
    std::string archive() const { return (work_ / "ui.tar.gz").string(); }

    // Does nothing while pid_ is empty, which covers both an engine that never started and a
    // second call. The working tree is removed only after the service has been told to stop,
    // because its files lie there.
    void stop() {
        if (pid_.empty()) return;
        proc::Command c;
        c.argv = {scripts + "podman-service.sh", "stop", dir_.string(), netns_, pid_};
        c.timeout = std::chrono::seconds(120);
        proc::run(c);
        pid_.clear();
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

private:
    Engine() {
        if (::geteuid() != 0) {
            skip_ = "needs root for network and mount namespaces";
            return;
        }
        // The checks are chained, so one missing tool is enough to skip.
        if (proc::run(proc::Command::shell("command -v podman && command -v ip && command -v nsenter")).exitStatus != 0) {
            skip_ = "podman, ip or nsenter missing (scripts/install-deps installs them)";
            return;
        }
        // Storage below the build tree: the service gets a private /tmp of its own.
        const fs::path base = fs::path(LV_BINARY_DIR) / "appwarden-podman";
        fs::create_directories(base);
        // mkdtemp writes the final name over the six X characters, so it needs a writable string
        // and not a literal.
        std::string pattern = (base / "run-XXXXXX").string();
        work_ = ::mkdtemp(pattern.data());
        dir_ = work_ / "engine";
        // The process id keeps the namespace names of test processes running at the same time
        // apart.
        netns_ = "aw-" + std::to_string(::getpid());
        proc::Command image;
        image.argv = {scripts + "make-ui-image.sh", archive(), imageName};
        if (auto r = proc::run(image); r.exitStatus != 0) {
            skip_ = "cannot make the image archive: " + r.error;
            return;
        }
        proc::Command start;
        start.argv = {scripts + "podman-service.sh", "start", dir_.string(), netns_};
        start.timeout = std::chrono::seconds(120);
        const proc::Result r = proc::run(start);
        if (r.exitStatus != 0) {
            skip_ = "podman service does not run here: " + r.error;
            return;
        }
        // The first line of the script's output is the process id that stop() hands back: "4711\n"
        // becomes "4711".
        pid_ = r.output.substr(0, r.output.find('\n'));
    }

    std::string skip_;
    fs::path work_;
    fs::path dir_;
    std::string netns_;
    std::string pid_;
};

class StopEngine : public ::testing::Environment {
public:
    void TearDown() override { Engine::get().stop(); }
};
// gtest takes ownership of the environment, so it is not deleted here. Registering during static
// initialisation puts it in place before the tests run, and its TearDown comes after the last one.
const auto* registered = ::testing::AddGlobalTestEnvironment(new StopEngine);

class RealEngine : public ::testing::Test {
protected:
    void SetUp() override {
        skeleton::log::setLevel(0);
        // GTEST_SKIP returns from SetUp, so no client is made and the test body does not run.
        if (!Engine::get().skipReason().empty()) GTEST_SKIP() << Engine::get().skipReason();
        std::string error;
        client = CurlDockerClient::create("http://127.0.0.1:2375", Engine::get().socket(), error);
        ASSERT_TRUE(client) << error;
    }
    nlohmann::json inspect(const std::string& name) {
        const auto a = client->request("GET", "/containers/" + name + "/json");
        EXPECT_EQ(a.status, 200) << a.body;
        // A body that is not JSON gives a discarded value instead of an exception.
        return nlohmann::json::parse(a.body, nullptr, false);
    }
    std::unique_ptr<CurlDockerClient> client;
};

TEST_F(RealEngine, FirstBringUpLoadsCreatesAndStartsTheUiTheSecondOnlyStartsItAndAMissingArchiveFails) {
    // Lies beside the engine's directory in the working tree, so stop() removes it as well.
    const fs::path dbDir = Engine::get().dir().parent_path() / "db";
    fs::create_directories(dbDir);
    appwarden::JSONFileDb db(skeleton::DbConfig{dbDir.string()}, "appwarden");
    ASSERT_FALSE(db.SetPassphrase("ui passphrase 1"));
    DockerConfig config{"http://127.0.0.1:2375", Engine::get().socket(), imageName, Engine::get().archive()};
    PortainerService ui(*client, config, db);

    ASSERT_TRUE(client->ImageInspect(imageName).has_value());  // a fresh engine holds no image
    testing::internal::CaptureStdout();
    const auto first = ui.Up();
    const std::string firstLog = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(first) << *first << firstLog;
    EXPECT_NE(firstLog.find("load portainer image"), std::string::npos);
    EXPECT_NE(firstLog.find("create portainer container"), std::string::npos);
    // The passphrase must not reach the log in clear text.
    EXPECT_EQ(firstLog.find("ui passphrase 1"), std::string::npos);

    const nlohmann::json c = inspect("portainer");
    EXPECT_NE(c["Config"]["Image"].get<std::string>().find(imageName), std::string::npos) << c["Config"]["Image"];
    const auto cmd = c["Config"]["Cmd"];
    ASSERT_EQ(cmd.size(), 3u) << cmd;
    const std::string password = cmd[0].get<std::string>();
    ASSERT_EQ(password.rfind("--admin-password=", 0), 0u);
    const std::string hash = password.substr(std::string("--admin-password=").size());
    // A bcrypt string has 60 characters: 7 for "$2a$10$", 22 of salt and 31 of digest. The 10 is
    // the cost.
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u);
    // crypt_rn expects its work area to be zeroed before the first use.
    crypt_data data{};
    // Given a full hash as its setting, crypt takes method, cost and salt from it. Getting the
    // same string back proves that the hash belongs to this passphrase.
    EXPECT_EQ(std::string(crypt_rn("ui passphrase 1", hash.c_str(), &data, sizeof data)), hash);  // logs in as is
    EXPECT_EQ(cmd[1], "-l");
    EXPECT_EQ(cmd[2], "org.opencontainers.image.title=Portainer");
    EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "always");
    EXPECT_EQ(c["HostConfig"]["PortBindings"]["9000/tcp"][0]["HostIp"], "127.0.0.1");
    EXPECT_EQ(c["HostConfig"]["PortBindings"]["9000/tcp"][0]["HostPort"], "9000");
    // Mounts may come in any order, so the loop looks for each one. All of its fields must match
    // on the same entry.
    bool bind = false, volume = false;
    for (const auto& m : c["Mounts"]) {
        if (m["Type"] == "bind" && m["Source"] == "/tmp/rootlessdocker/docker.sock" &&
            m["Destination"] == "/var/run/docker.sock") bind = true;
        if (m["Type"] == "volume" && m["Name"] == "portainer_data" && m["Destination"] == "/data") volume = true;
    }
    EXPECT_TRUE(bind) << c["Mounts"];
    EXPECT_TRUE(volume) << c["Mounts"];
    EXPECT_TRUE(c["State"]["Running"].get<bool>());

    // 204 means that this call stopped the container; one already stopped would answer 304. t=0
    // leaves no waiting time before the kill.
    ASSERT_EQ(client->request("POST", "/containers/portainer/stop?t=0").status, 204);
    EXPECT_FALSE(inspect("portainer")["State"]["Running"].get<bool>());
    testing::internal::CaptureStdout();
    // Image and container now exist and only the container is stopped, so this run must skip
    // loading and creating and still start it.
    const auto second = ui.Up();
    const std::string secondLog = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(second) << *second;
    EXPECT_NE(secondLog.find("image already loaded"), std::string::npos);
    EXPECT_NE(secondLog.find("container already created"), std::string::npos);
    EXPECT_EQ(secondLog.find("create portainer container"), std::string::npos);
    EXPECT_TRUE(inspect("portainer")["State"]["Running"].get<bool>());
    EXPECT_FALSE(ui.Up());  // already running: the engine's 304 counts as started

    // An archive that is not there is the bring-up's error.
    DockerConfig missing{"", "", "local/never-loaded:none", "/nonexistent/ui.tar.gz"};
    // Uses the same working client, so the engine itself answers. The image name was never loaded,
    // which sends the bring-up on to the archive, and that is where it must fail.
    PortainerService missingUi(*client, missing, db);
    const auto error = missingUi.Up();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
}

}  // namespace
}  // namespace appwarden::test
