// The sealkeeper program as a whole: first start, the REST API, the trigger
// client, the shutdown, and a start that a due notice nobody takes stops.

#include "sealkeeper/tests/NorixSim.h"
#include "common/testing/TreeSnapshot.h"
#include "services/skeleton/tests/DemoProcess.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <tuple>

namespace sktest {
namespace {

using namespace std::chrono_literals;

// The quotes keep the shell from splitting the path or expanding characters such as `$` in it; the
// path itself must hold no single quote.
std::string q(const fs::path& p) {
    const std::string text = p.string();
    return "'" + text + "'";
}

// The defaults stand for "no answer": a request that could not connect leaves status 0, so a
// polling test compares with 200 and needs no separate error path.
struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
};

// gtest builds a new fixture object for each test, so each has its own directory, port and
// process. The paths in args() and environment() all lie under dir, which lets a test prove that
// nothing was written by checking that a path does not exist.
class Daemon : public ::testing::Test {
protected:
    void TearDown() override {
        // Runs before the members are destroyed, so a daemon left running by a failed assertion is
        // gone before its directory is. It also runs in tests that never started the daemon or
        // have already stopped it.
        daemon.kill();
    }
    // Flag and value must alternate strictly: the test of wrong ports and paths walks this list in
    // steps of two to swap one pair.
    std::vector<std::string> args(const std::string& norixUrl) const {
        return {"--port", std::to_string(port), "--norix-url", norixUrl, "--db-path", (dir / "db").string(),
                "--ca-path", (dir / "ca").string(), "--ca-crpath", (dir / "cr").string(),
                "--trigger-socket", socket.string()};
    }
    // The home directory is named but not created here, so its existence later shows that the
    // program wrote settings. The middle list is empty; the test without a home puts HOME there to
    // take it out.
    proctest::Environment environment() const { return {true, {}, {"HOME=" + (dir / "home").string(), "NO_COLOR=1"}}; }
    std::string program() const { return std::string(LV_BINARY_DIR) + "/bin/sealkeeper"; }
    // Returns void because the ASSERT macros need that.
    void start(const std::string& norixUrl) {
        ASSERT_TRUE(daemon.start(program(), args(norixUrl), environment(), log.string()));
        // A refused connection gives status 0, so the poll simply goes on. The tests look at CA
        // files and notices straight after this, so they rely on both being there once the REST
        // API answers.
        ASSERT_TRUE(eventually([&] { return request("GET", "root/renew/status", "ADMIN").status == 200; }, kCaPatience))
            << readFile(log);
    }
    // The body goes to a file and standard output carries just the `-w` text, so the two cannot
    // mix. An empty role sends no X-ROLE header at all, which is how the tests ask without a role.
    Answer request(const std::string& method, const std::string& path, const std::string& role) const {
        const fs::path body = dir / "answer";
        // POST with an empty body, as a browser sends it (with its length).
        const Shell out = sh("curl -s -X " + method + (method == "POST" ? " -d ''" : "") + " -o " + q(body) + " -w '%{http_code} %{content_type}' " +
                             (role.empty() ? "" : "-H 'X-ROLE: " + role + "' ") + "'http://127.0.0.1:" +
                             std::to_string(port) + "/api/sealkeeper/v1/" + path + "'");
        Answer answer;
        if (out.status == 0 && !out.output.empty()) {
            // For "200 application/json; charset=UTF-8", stoi stops at the space and gives 200;
            // the content type is what follows the first space, from index 4 on, with its own
            // spaces kept.
            answer.status = std::stoi(out.output);
            const auto space = out.output.find(' ');
            answer.contentType = space == std::string::npos ? "" : out.output.substr(space + 1);
            answer.body = readFile(body);
        }
        return answer;
    }
    // Runs the program to its end with a Norix address on loopback port 1, where nothing is
    // expected to listen, so a notice cannot be delivered. The result is the exit status, or -1 if
    // it is still running after a minute.
    int runOnce(const std::vector<std::string>& extra) {
        proctest::SpawnedProcess once;
        std::vector<std::string> all = args("http://127.0.0.1:1/api/norix/v1");
        all.insert(all.end(), extra.begin(), extra.end());
        EXPECT_TRUE(once.start(program(), all, environment(), (dir / "once.log").string()));
        return exitStatusOf(once);
    }
    // Waits (at most a minute) until the program ends by itself, then reaps it.
    static int exitStatusOf(proctest::SpawnedProcess& process) {
        // 1200 rounds of 50 ms make the 60 seconds.
        for (int i = 0; i < 1200; ++i) {
            siginfo_t info{};
            // WNOWAIT leaves the ended child unreaped, so that terminate() can still collect its
            // status. With WNOHANG a child that is still running also gives 0, but si_pid stays 0
            // in the zeroed info, hence the comparison with the pid.
            if (::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == process.pid()) {
                // The process has already ended here, so the value is the status it chose itself
                // and not the effect of a signal from the test.
                return process.terminate(5s);
            }
            std::this_thread::sleep_for(50ms);
        }
        // No exit status can be -1, so a program that hangs fails whichever status the test
        // expects.
        return -1;
    }

    // Must stay the first member: socket and log are built from it, and destruction in reverse
    // order lets go of the process object before the directory.
    TempDir dir{"sealkeeper-daemon"};
    // Inside the class this name hides the system call, which is why the code below writes
    // `::socket`. The path must also fit into sun_path, so the directory name has to stay short.
    fs::path socket = dir / "sealkeeper.sock";
    fs::path log = dir / "sealkeeper.log";
    // Chosen once per test object, so a test that starts the daemon several times finds it at the
    // same port again.
    int port = veltra::testing::freeLoopbackPort();
    proctest::SpawnedProcess daemon;
};

TEST_F(Daemon, FirstStartServesTheRootAndCrlAndRenewsOnRequest) {
    fs::create_directories(dir / "cr");
    NorixSim norix(dir);
    start(norix.url());
    EXPECT_TRUE(fs::exists(dir / "home/.config/sealkeeper/sealkeeper.json"));
    EXPECT_NE(readFile(dir / "db/sealkeeper-db.json").find("\"notificationsend\""), std::string::npos);
    // An ASSERT, since the next line indexes the first notice. This one belongs to the first root;
    // the renewal further down must bring the count to 2.
    ASSERT_EQ(norix.received().size(), 1u);
    EXPECT_EQ(norix.received()[0]["body"]["title"], "New certificate");

    const Answer info = request("GET", "root/info", "expert");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.contentType, "application/json; charset=UTF-8");
    // Comparing the position with 0 pins the start of the document and the order of its fields.
    // The expected text stops right before the value of commonName, which is left open.
    EXPECT_EQ(info.body.find("{\"organization\":[\"Veltra GmbH\"],\"organizationalUnit\":[\"QEVO self signed root ca\"],"
                             "\"country\":[\"DE\"],\"province\":[\"Harlen-Sodmark\"],\"locality\":[\"Lindmarsch\"],"
                             "\"dnsNames\":null,\"commonName\":\""),
              0u)
        << info.body;
    EXPECT_NE(info.body.find("\"signatureAlgorithm\":\"SHA256-RSA\""), std::string::npos);
    EXPECT_EQ(info.body.back(), '\n');

    const fs::path rootFile = dir / "ca/rootca.crt";
    const Answer pem = request("GET", "root/cert?format=pem", "ADMIN");
    EXPECT_EQ(pem.status, 200);
    EXPECT_EQ(pem.contentType, "application/x-x509-cert");
    EXPECT_EQ(pem.body, readFile(rootFile));
    EXPECT_EQ(request("GET", "root/cert?format=crt", "ADMIN").body, readFile(rootFile));
    // The upper-case PEM is not taken for pem: the answer is DER. Converting it back must give the
    // stored file byte for byte, which proves both the encoding and the content.
    const Answer der = request("GET", "root/cert?format=PEM", "ADMIN");
    writeFile(dir / "root.der", der.body);
    EXPECT_EQ(sh("openssl x509 -inform DER -in " + q(dir / "root.der") + " -outform PEM").output, readFile(rootFile));

    const Answer crlPem = request("GET", "root/crl?format=pem", "ADMIN");
    EXPECT_EQ(crlPem.contentType, "application/pkix-crl");
    EXPECT_EQ(crlPem.body, readFile(dir / "ca/rootca.crl"));
    writeFile(dir / "crl.der", request("GET", "root/crl?format=der", "ADMIN").body);
    EXPECT_EQ(sh("openssl crl -inform DER -in " + q(dir / "crl.der") + " -outform PEM").output,
              readFile(dir / "ca/rootca.crl"));
    // A missing format is refused with 400 here, and an empty one below; neither falls back to
    // DER.
    const Answer missing = request("GET", "root/crl", "ADMIN");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "{\"error\":\"format query param missing\"}\n");
    EXPECT_EQ(request("GET", "root/cert?format=", "ADMIN").status, 400);

    // Roles: reading for ADMIN and EXPERT in any case, renewing for ADMIN only.
    const Answer forbidden = request("POST", "root/renew", "expert");
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, "Forbidden\n");
    // No role header at all is refused with 403, like a role that is too low, while an unknown
    // path asked by an ADMIN gives 404.
    EXPECT_EQ(request("GET", "root/info", "").status, 403);
    EXPECT_EQ(request("GET", "root/other", "ADMIN").status, 404);

    // Read before the renewal, because the file is replaced in place. The request after it also
    // covers a trailing slash and a lower-case role.
    const std::string oldRoot = readFile(rootFile);
    EXPECT_EQ(request("POST", "root/renew/", "admin").status, 204);
    // Read right after the 204, so the new root must be on disk by the time the answer arrives.
    EXPECT_NE(readFile(rootFile), oldRoot);
    EXPECT_EQ(request("GET", "root/cert?format=pem", "ADMIN").body, readFile(rootFile));
    // The status may turn false some time after the 204, so it is polled; the second notice is
    // counted once the renewal has ended.
    EXPECT_TRUE(eventually([&] { return request("GET", "root/renew/status", "EXPERT").body == "false\n"; }, kCaPatience));
    EXPECT_EQ(norix.received().size(), 2u);

    // A renewal with the certificate removed by hand answers the removal error and makes nothing.
    fs::remove(rootFile);
    const Answer failed = request("POST", "root/renew", "ADMIN");
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("{\"error\":\"remove "), std::string::npos) << failed.body;
    // The certificate must still be absent: a renewal that fails at the removal may not go on to
    // issue a new root.
    EXPECT_FALSE(fs::exists(rootFile));

    // The failed renewal just before must not spoil the shutdown, which still has to end with
    // status 0.
    EXPECT_EQ(daemon.terminate(30s), 0);
}

TEST_F(Daemon, RenewalStatusStaysTrueUntilTheApplicationsHaveRestarted) {
    fs::create_directories(dir / "cr");
    fs::create_directories(dir / "app");
    writeFile(dir / "cr/csr.cnf", "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = ${hostname}\n");
    writeFile(dir / "cr/app.ext", "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:${hostname}\n");
    // The five seconds keep the renewal unfinished long enough for the status request below to see
    // true. The line is appended after the sleep, so the log shows restarts that have finished,
    // not ones that have begun.
    writeFile(dir / "restart.sh", "#!/bin/sh\nsleep 5\necho restarted >> '" + (dir / "restarts.log").string() + "'\n");
    // Replaces the whole mode with 0700; without the execute bit the daemon could not run the
    // script as a command.
    fs::permissions(dir / "restart.sh", fs::perms::owner_all);
    // The raw strings spare the escaping of the JSON quotes, with the paths spliced in between.
    // The modes are plain JSON numbers whose digits are read as octal, so 600 means rw for the
    // owner alone.
    writeFile(dir / "cr/web.json", R"({"app":[{"name":"web","restartCommand":")" + (dir / "restart.sh").string() +
                                       R"(","certificates":[{"files":{"privateKey":{"file":")" +
                                       (dir / "app/web.key").string() + R"(","mod":600},"certificate":{"file":")" +
                                       (dir / "app/web.pem").string() +
                                       R"(","type":"pem","mod":644}},"csrconfig":"csr.cnf","csrext":"app.ext"}]}]})");
    NorixSim norix(dir);
    start(norix.url());
    // The application's certificate must be there as soon as start() returns, with no further
    // waiting.
    const std::string firstCert = readFile(dir / "app/web.pem");
    ASSERT_FALSE(firstCert.empty()) << readFile(log);

    EXPECT_EQ(request("POST", "root/renew", "ADMIN").status, 204);
    // The 204 has come back while restart.sh still sleeps, so the status must be true, although
    // the new certificate checked next is already in place.
    EXPECT_EQ(request("GET", "root/renew/status", "ADMIN").body, "true\n");
    EXPECT_NE(readFile(dir / "app/web.pem"), firstCert);
    EXPECT_TRUE(eventually([&] { return request("GET", "root/renew/status", "ADMIN").body == "false\n"; }, kCaPatience));
    // One line comes from the signing at start and one from the renewal. The second must be
    // written before the status turns false, since the file is read without waiting.
    EXPECT_EQ(readFile(dir / "restarts.log"), "restarted\nrestarted\n");
    EXPECT_EQ(sh("openssl verify -CAfile " + q(dir / "ca/rootca.crt") + " " + q(dir / "app/web.pem")).status, 0);
}

// The one-shot client writes nothing in its caller's home: no settings file,
// no directory, whether or not a daemon answers.
TEST_F(Daemon, TriggerCheckReachesTheDaemonAndWithoutOneEndsWithOne) {
    fs::create_directories(dir / "cr");
    // No daemon runs yet, so the client finds no socket to open and has to end with 1.
    EXPECT_EQ(runOnce({"--trigger-check"}), 1);
    EXPECT_NE(readFile(dir / "once.log").find("can not open socket"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "ca"));
    EXPECT_FALSE(fs::exists(dir / "home"));

    NorixSim norix(dir);
    start(norix.url());
    const std::string home = veltra::testing::treeSnapshot(dir / "home");  // the daemon's settings file
    // The setting must be false in the daemon's file. The client runs next with the same HOME, the
    // trigger flag and another Norix address, so saving its own settings would change the
    // snapshot.
    EXPECT_NE(home.find("\"checkrequest\": false"), std::string::npos) << home;
    EXPECT_EQ(runOnce({"--trigger-check"}), 0);
    EXPECT_EQ(veltra::testing::treeSnapshot(dir / "home"), home);
    EXPECT_NE(readFile(dir / "once.log").find("OK - request send successfully!"), std::string::npos);
    // The client can end before the daemon has logged the trigger, hence the poll.
    EXPECT_TRUE(eventually([&] { return readFile(log).find(" >>>>>>>> local trigger") != std::string::npos; }, kCaPatience));

    // The test sends SIGINT itself, so the interrupt path is what gets exercised; terminate() then
    // collects the status. The log is read after that, when the last shutdown lines are in it.
    ASSERT_EQ(::kill(daemon.pid(), SIGINT), 0);
    EXPECT_EQ(daemon.terminate(60s), 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find("LOCAL TRIGGER: shutdown completed"), std::string::npos);
    EXPECT_NE(text.find("CYCLIC RUNNER: shutdown completed"), std::string::npos);
    EXPECT_NE(text.find("server exited properly"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Daemon, KillDuringRenewalsNeverLeavesATruncatedCaFile) {
    fs::create_directories(dir / "cr");
    NorixSim norix(dir);
    // A missing file counts as complete, because a renewal removes the old files before it writes
    // new ones and may be killed in between. A file that exists has to parse, which a half-written
    // one does not.
    const auto complete = [&](const std::string& kind, const fs::path& file) {
        return !fs::exists(file) || sh("openssl " + kind + " -noout -in " + q(file)).status == 0;
    };
    for (int round = 0; round < 6; ++round) {
        // Each round starts on what the kill of the round before left behind, in the same
        // directory and on the same port, so the start has to cope with an interrupted renewal
        // too.
        start(norix.url());
        proctest::SpawnedProcess renew;
        ASSERT_TRUE(renew.start("/usr/bin/curl", {"-s", "-X", "POST", "-d", "", "-H", "X-ROLE: ADMIN",
                                                  "http://127.0.0.1:" + std::to_string(port) + "/api/sealkeeper/v1/root/renew"}));
        // The pause grows from 0 to 200 ms in steps of 40, so that the kill hits a different
        // moment of the renewal in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
        daemon.kill();
        renew.kill();
        EXPECT_TRUE(complete("x509", dir / "ca/rootca.crt")) << round;
        EXPECT_TRUE(complete("crl", dir / "ca/rootca.crl")) << round;
        EXPECT_TRUE(complete("rsa", dir / "ca/rootca.pkey")) << round;
    }
    // The next start finds a root CA whose key, certificate and CRL belong together.
    start(norix.url());
    const fs::path cert = dir / "ca/rootca.crt";
    // The CRL's signature is checked against the certificate; the equal modulus below then ties
    // the private key to that same certificate.
    EXPECT_EQ(sh("openssl crl -noout -CAfile " + q(cert) + " -verify -in " + q(dir / "ca/rootca.crl")).status, 0);
    EXPECT_EQ(sh("openssl x509 -noout -modulus -in " + q(cert)).output,
              sh("openssl rsa -noout -modulus -in " + q(dir / "ca/rootca.pkey")).output);
}

TEST_F(Daemon, WithoutAHomeDirectoryNothingStartsAndTheStatusSaysSo) {
    // Spawned by hand, because runOnce() passes an environment that sets HOME.
    proctest::SpawnedProcess once;
    ASSERT_TRUE(once.start(program(), args("http://127.0.0.1:1/api/norix/v1"), {true, {"HOME"}, {"NO_COLOR=1"}},
                           (dir / "once.log").string()));
    EXPECT_EQ(exitStatusOf(once), 1);
    EXPECT_NE(readFile(dir / "once.log").find("unexpected runtime environment"), std::string::npos);
    // The refusal has to come before the CA directory is created.
    EXPECT_FALSE(fs::exists(dir / "ca"));
}

TEST_F(Daemon, DueNoticeThatNobodyTakesStopsTheStart) {
    fs::create_directories(dir / "cr");
    fs::create_directories(dir / "ca");
    // Zeroed and filled up to one byte less than its size, so the name ends with a null byte even
    // if it is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // A root with ten days left and no CRL yet: it is re-issued, then its month notice is due.
    const Shell made = sh("openssl genrsa -traditional -out " + q(dir / "ca/rootca.pkey") +
                          " 2048 && openssl req -x509 -new -key " + q(dir / "ca/rootca.pkey") +
                          " -days 10 -subj '/CN=" + std::string(host) + "' -out " + q(dir / "ca/rootca.crt"));
    ASSERT_EQ(made.status, 0) << made.output;
    // Without extra arguments this is an ordinary daemon start, but its Norix address takes no
    // notices.
    EXPECT_EQ(runOnce({}), 1);
    const std::string text = readFile(dir / "once.log");
    EXPECT_NE(text.find("could not init app. quitting"), std::string::npos) << text;
    std::size_t attempts = 0;
    // Each search starts one character after the last hit, so every logged attempt adds one.
    for (auto at = text.find("cannot post notifications:"); at != std::string::npos;
         at = text.find("cannot post notifications:", at + 1)) {
        ++attempts;
    }
    // One start tries four times before it gives up; the server must not have begun to listen by
    // then.
    EXPECT_EQ(attempts, 4u);
    EXPECT_EQ(text.find("server started listening"), std::string::npos);
}

TEST_F(Daemon, HelpWrongPortsAndWrongPathsAnswerOneLineAndAStatusWithoutTouchingAnything) {
    fs::create_directories(dir / "cr");
    // A regular file where a directory is expected, and on the next line a directory where the
    // database file belongs.
    writeFile(dir / "afile", "");
    fs::create_directories(dir / "dbdir/sealkeeper-db.json");
    const std::string sealkeeper = "HOME=" + q(dir / "home") + " NO_COLOR=1 " + q(program());
    // The tree's arguments, one of them given another way or value.
    const auto with = [&](const std::string& flag, const std::string& given, const std::string& value) {
        const std::vector<std::string> all = args("http://127.0.0.1:1/api/norix/v1");
        std::string line;
        for (std::size_t i = 0; i < all.size(); i += 2) {
            if (all[i] != flag) line.append(" ").append(q(all[i])).append(" ").append(q(all[i + 1]));
        }
        return line + " " + given + " " + q(value);
    };
    const std::string norix = q(fs::path(LV_BINARY_DIR) / "bin/norix-sim");
    // Status 0 is for help, 1 for a value or path that is refused, 2 for a command line that
    // cannot be parsed. Help is run with standard error discarded, which proves that it goes to
    // standard output.
    const struct {
        std::string command;
        int status;
        std::string says;
    } cases[] = {
        {sealkeeper + " --help 2>/dev/null", 0, "sealkeeper usage:\n"},
        {sealkeeper + " -h 2>/dev/null", 0, "Exit status:"},
        {sealkeeper + with("--port", "-p", "99999"), 1, "sealkeeper: port 99999 is outside 1..65535\n"},
        {sealkeeper + with("--port", "--port", "0"), 1, "sealkeeper: port 0 is outside 1..65535\n"},
        {sealkeeper + with("--port", "--port", "-5"), 1, "sealkeeper: port -5 is outside 1..65535\n"},
        {sealkeeper + with("--port", "--port", "80") + " --port 81", 2,
         "\nflag given 2 times: \"-p, --port\"; give it once\nUsage of "},
        {sealkeeper + with("--norix-url", "--norix-url", "http://127.0.0.1:1/api/norix/v1") + " --norix-url", 2,
         "\nflag needs an argument: \"--norix-url\" (string)\nUsage of "},
        {sealkeeper + with("--db-path", "--db-path", (dir / "afile").string()), 1,
         "Can not create db dir error=" + (dir / "afile").string() + ": Not a directory"},
        {sealkeeper + with("--db-path", "--db-path", (dir / "dbdir").string()), 1,
         "sealkeeper-db.json: not a regular file"},
        {sealkeeper + with("--ca-path", "--ca-path", (dir / "afile").string()), 1, "could not init app. quitting"},
        {norix + " --help 2>/dev/null", 0, "usage: norix-sim"},
        {norix + " -h 2>/dev/null", 0, "Exit status:"},
        {norix + " --port 70000", 1, "norix-sim: port 70000 is outside 0..65535 (0 picks a free port)\n"},
        {norix + " --port -1", 1, "norix-sim: port -1 is outside 0..65535 (0 picks a free port)\n"},
        {norix + " --port 80x", 2, "norix-sim: --port 80x is not a number"},
    };
    for (const auto& c : cases) {
        const Shell run = sh(c.command);
        EXPECT_EQ(run.status, c.status) << c.command << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.command << "\n" << run.output;
        // This is what the C++ runtime prints when an exception escapes, so a refusal must be a
        // handled error and not a crash.
        EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << c.command;
        // No settings file that would repeat the refusal at the next start.
        EXPECT_FALSE(fs::exists(dir / "home")) << c.command;
    }
    EXPECT_FALSE(fs::exists(dir / "ca"));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_EQ(readFile(dir / "afile"), "");
}

TEST_F(Daemon, TryTreeServesTheReadmeRequestAndLeavesNothingBehindOnInterrupt) {
    proctest::SpawnedProcess tree;
    // The script is a process of its own, so the fixture's daemon stays unstarted; the shared log
    // receives the script's output.
    ASSERT_TRUE(tree.start(std::string(LV_SOURCE_DIR) + "/scripts/sealkeeper-tree", {std::to_string(port)},
                           {true, {}, {"LV_BIN_DIR=" + std::string(LV_BINARY_DIR) + "/bin"}}, log.string()));
    ASSERT_TRUE(eventually([&] { return request("GET", "root/info", "ADMIN").status == 200; }, kCaPatience)) << readFile(log);
    EXPECT_NE(request("GET", "root/info", "ADMIN").body.find("\"organization\":[\"Veltra GmbH\"]"), std::string::npos);
    const std::string text = readFile(log);
    const auto at = text.find("sealkeeper-tree: tree ");
    ASSERT_NE(at, std::string::npos) << text;
    // The searched text is 22 characters long, so the path starts at `at + 22` and runs to the
    // next space.
    const fs::path root = text.substr(at + 22, text.find(' ', at + 22) - at - 22);
    // The tree's own request was served: the web application's certificate and the restart.
    EXPECT_EQ(sh("openssl verify -CAfile " + q(root / "ca/rootca.crt") + " " + q(root / "apps/web/web.pem")).status, 0);
    EXPECT_TRUE(eventually([&] { return readFile(root / "fakes/calls.log").find("restart-web") != std::string::npos; }, kCaPatience));

    ASSERT_EQ(::kill(tree.pid(), SIGINT), 0);
    // 130 is 128 plus 2, the number of SIGINT: the shell's convention for a program ended by an
    // interrupt.
    EXPECT_EQ(exitStatusOf(tree), 130);
    EXPECT_NE(readFile(log).find("server exited properly"), std::string::npos) << readFile(log);
    EXPECT_FALSE(fs::exists(root));
    // With the daemon gone curl cannot connect and the status stays 0, which shows that the script
    // took its daemon down with it.
    EXPECT_NE(request("GET", "root/info", "ADMIN").status, 200);
}

// Requests beside one good request, in the request directory of a daemon.
class DaemonRequests : public Daemon {
protected:
    // The files must be in place before start(), as the daemon works through the requests while it
    // starts. The name z-good.json sorts after the bad ones that the tests add.
    void SetUp() override {
        fs::create_directories(dir / "cr");
        writeFile(dir / "cr/csr.cnf", "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = ${hostname}\n");
        writeFile(dir / "cr/app.ext", "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:${hostname}\n");
        writeFile(dir / "cr/z-good.json", request(dir / "apps/good/web.key", dir / "apps/good/web.pem"));
    }
    // Hides the fixture's HTTP request() in this class and its tests; start() in the base still
    // calls that one. It also creates the output directories. The mode is spliced in without
    // quotes, so it has to be a valid JSON number, as 999 is.
    std::string request(const fs::path& key, const fs::path& cert, const std::string& type = "pem",
                        const std::string& mod = "644", const std::string& csrconfig = "csr.cnf") {
        fs::create_directories(key.parent_path());
        fs::create_directories(cert.parent_path());
        return R"({"app":[{"name":"web","restartCommand":"/bin/true","certificates":[{"files":{"privateKey":{"file":")" +
               key.string() + R"(","mod":600},"certificate":{"file":")" + cert.string() + R"(","type":")" + type +
               R"(","mod":)" + mod + R"(}},"csrconfig":")" + csrconfig + R"(","csrext":"app.ext"}]}]})";
    }
    // False while the certificate is missing, since openssl then fails, so it can serve as a
    // polling condition.
    bool goodSigned() const {
        return sh("openssl verify -CAfile " + q(dir / "ca/rootca.crt") + " " + q(dir / "apps/good/web.pem")).status == 0;
    }
    // Sends the trigger's command in two pieces, a moment apart.
    void triggerInPieces() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(fd, "ENG", 3), 3);
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(::write(fd, "AGE", 3), 3);
        ::close(fd);
    }
    std::size_t count(const std::string& text, const std::string& part) const {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(DaemonRequests, ABadRequestOfEachKindIsSkippedWithOneLineAtStartAndAfterATriggerAndTheGoodOneIsSigned) {
    // Each row has one defect, and its reason must appear on the log line naming the file. The
    // huge one is valid JSON padded with 2 MiB of spaces, so the limit of 1048576 bytes refuses it
    // and not the parser.
    const struct {
        const char* file;
        std::string content;
        std::string why;
    } cases[] = {
        {"a-type.json", request(dir / "apps/t/web.key", dir / "apps/t/web.pem", "xyz"), "refused certificate.type \"xyz\""},
        {"b-template.json", request(dir / "apps/m/web.key", dir / "apps/m/web.pem", "pem", "644", "missing.cnf"),
         "open missing.cnf: No such file or directory"},
        {"c-mode.json", request(dir / "apps/o/web.key", dir / "apps/o/web.pem", "pem", "999"),
         "refused certificate.mod: mode 999 is not made of octal digits"},
        {"d-huge.json", "{\"app\":[" + std::string(2 * 1024 * 1024, ' ') + "]}", "holds more than 1048576 bytes"},
        {"e-broken.json", "{\"app\": [", "invalid JSON"},
        // Read, but openssl cannot use the template: it fails when its certificate is made.
        {"f-openssl.json", request(dir / "apps/f/web.key", dir / "apps/f/web.pem", "pem", "644", "broken.cnf"),
         "exit status 1"},
    };
    writeFile(dir / "cr/broken.cnf", "[req\nnot a configuration\n");
    for (const auto& c : cases) writeFile(dir / "cr" / c.file, c.content);
    NorixSim norix(dir);
    start(norix.url());
    ASSERT_TRUE(goodSigned()) << readFile(log);

    // With the certificate removed, goodSigned() can become true again just through the pass that
    // the trigger sets off.
    fs::remove(dir / "apps/good/web.pem");
    triggerInPieces();
    ASSERT_TRUE(eventually([&] { return goodSigned(); }, kCaPatience)) << readFile(log);
    // The good certificate being back does not prove that the pass has logged all its refusals.
    // The request that fails as late as in openssl is awaited, so the exact counts below do not
    // race with the daemon.
    ASSERT_TRUE(eventually([&] { return count(readFile(log), "CA: skipping CRF " + (dir / "cr/f-openssl.json").string()) == 2; }, kCaPatience));
    EXPECT_EQ(daemon.terminate(30s), 0);
    const std::string text = readFile(log);
    for (const auto& c : cases) {
        const std::string line = "CA: skipping CRF " + (dir / "cr" / c.file).string() + ": ";
        // Two means one line at start and one after the trigger: a request is neither skipped
        // silently nor reported twice in a pass.
        EXPECT_EQ(count(text, line), 2u) << c.file << "\n" << text;
        const auto at = text.find(line);
        // The EXPECT above does not stop the test, and substr() with npos would throw.
        if (at != std::string::npos) {
            EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(c.why), std::string::npos) << c.file << "\n" << text;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "apps/t/web.pem"));
    EXPECT_FALSE(fs::exists(dir / "apps/o/web.pem"));
}

TEST_F(DaemonRequests, ADeviceAFifoOrASocketAtAnOutputIsRefusedAndLeftAloneAndTheDaemonStartsAndStops) {
    // A device node of our own, in the tree: the machine's devices are never written to.
    fs::create_directories(dir / "devs");
    const fs::path zero = dir / "devs/zero";
    // Character device 1,5 is the zero device on Linux. Creating a node takes the privilege for
    // mknod, so the test fails here without it.
    ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    // lstat looks at the node itself. A new inode would betray a replacement, and mode, owner or
    // modification time a change made in place.
    const auto nodeState = [&] {
        struct stat st {};
        ::lstat(zero.c_str(), &st);
        return std::tuple{st.st_mode, st.st_rdev, st.st_uid, st.st_mtime, st.st_ino};
    };
    const auto nodeBefore = nodeState();
    fs::create_directories(dir / "apps/dev");
    ASSERT_EQ(::mknod((dir / "apps/dev/web.pem").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    fs::create_directories(dir / "apps/fifo");
    // A plain open for writing blocks on a FIFO without a reader, and there is none here, so a
    // daemon that opened it that way would not get through its start.
    ASSERT_EQ(::mkfifo((dir / "apps/fifo/web.pem").c_str(), 0666), 0);
    fs::create_directories(dir / "apps/sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "apps/sock/web.key").c_str());
    // bind() creates the socket file, and closing the descriptor does not remove it, so a socket
    // with no listener stays at the path of the key.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    const struct {
        const char* file;
        fs::path key;
        fs::path cert;
        std::string why;
    } cases[] = {
        {"a-device.json", dir / "apps/dev/web.key", dir / "apps/dev/web.pem", "is a character device, not a regular file"},
        {"b-fifo.json", dir / "apps/fifo/web.key", dir / "apps/fifo/web.pem", "is a FIFO, not a regular file"},
        {"c-socket.json", dir / "apps/sock/web.key", dir / "apps/sock/web.pem", "is a socket, not a regular file"},
        {"d-named-device.json", dir / "apps/named/web.key", zero, "is a character device, not a regular file"},
    };
    for (const auto& c : cases) writeFile(dir / "cr" / c.file, request(c.key, c.cert));
    // A link to the node at an output is replaced, never followed.
    fs::create_directories(dir / "apps/link");
    fs::create_symlink(zero, dir / "apps/link/web.pem");
    writeFile(dir / "cr/e-link.json", request(dir / "apps/link/web.key", dir / "apps/link/web.pem"));

    NorixSim norix(dir);
    start(norix.url());
    ASSERT_TRUE(goodSigned()) << readFile(log);
    const std::string text = readFile(log);
    for (const auto& c : cases) {
        // The line includes "refused", so it must be the check of the output that stops the
        // request and not a later failure.
        const std::string line = "CA: skipping CRF " + (dir / "cr" / c.file).string() + ": refused ";
        const auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << c.file << "\n" << text;
        EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(c.why), std::string::npos) << c.file << "\n" << text;
    }
    // symlink_status does not follow links, so the link itself must have become a regular file;
    // the comparison at the end shows that its target was left alone.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "apps/link/web.pem")));
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(dir / "apps/dev/web.pem")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "apps/fifo/web.pem")));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir / "apps/sock/web.key")));
    for (const char* name : {"dev", "fifo", "sock", "named"}) {
        for (const auto& file : fs::directory_iterator(dir / "apps" / name)) {
            // rfind with position 0 tests for a prefix, so npos means that no temporary file was
            // left beside the refused output.
            EXPECT_EQ(file.path().filename().string().rfind(".sealkeeper-", 0), std::string::npos) << file.path();
        }
    }
    // The limit is 2 seconds instead of the 30 used elsewhere, so a daemon stuck on one of these
    // outputs would fail here. The node is compared afterwards, when nothing can touch it any
    // more.
    EXPECT_EQ(daemon.terminate(2s), 0) << readFile(log);
    EXPECT_EQ(nodeState(), nodeBefore);
}

}  // namespace
}  // namespace sktest
