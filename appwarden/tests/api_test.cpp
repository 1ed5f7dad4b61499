/*
 * Drives the HTTP routes, the mount check and the command runner against a temporary root tree
 * whose disk and service tools are fakes. A request goes through the real router into the card and
 * engine services, which call the fake tools through the fake sudo. Tests then compare three
 * things: the answer, the stored state and the recorded command lines. Failures are staged by
 * telling the fakes which command prefix should fail, or by making sudo refuse.
 */
#include "appwarden/Api.h"
#include "appwarden/tests/FakeRoot.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

namespace appwarden::test {
namespace {

using Calls = std::vector<std::string>;

// The rig is a base class so that its services exist before the router, which is built from them,
// and outlive it. GoogleTest makes a new fixture for each test, so no card, passphrase or recorded
// call carries over.
class Api : public ::testing::Test, protected CardRig {
protected:
    Api() : router(NewRouter(sdcard, docker)) {}

    // Sends one request straight to the router, with no socket. An empty `role` leaves the X-ROLE
    // header out altogether, which differs from sending an unknown role.
    http::Response call(const std::string& method, const std::string& path, const std::string& body = {},
                        const std::string& role = "ADMIN") {
        http::Request request;
        request.method = method;
        request.path = "/api/appwarden/v1" + path;
        request.target = request.path;
        request.body = body;
        if (!role.empty()) request.headers.emplace("X-ROLE", role);
        return router.serve(request);
    }

    skeleton::ServiceRouter router;
};

// The field name is empty because the body is a bare JSON string, not an object with members.
// Answers end in a line feed, which the comparison includes.
const std::string gte = R"({"error":"Key: '' Error:Field validation for '' failed on the 'gte' tag"})" "\n";
const std::string required = R"({"error":"Key: '' Error:Field validation for '' failed on the 'required' tag"})" "\n";

TEST_F(Api, PassphraseBodiesAreValidatedBeforeAnythingIsStoredOrRun) {
    struct Case {
        std::string body;
        int status;
        std::string answer;  // empty: only the status is checked
    };
    for (const std::string route : {"/sdcard/passphrase/", "/sdcard/format"}) {
        // The lengths sit just below the limit: "elevenchars" has 11 characters. The umlaut text
        // would pass a check that counted its 22 bytes, so its refusal shows that characters are
        // counted.
        for (const Case& c : std::vector<Case>{{R"("")", 400, required},
                                               {R"("elevenchars")", 400, gte},
                                               {R"("äöüäöüäöüäö")", 400, gte},  // 11 characters, 22 bytes
                                               {"12", 400, ""},
                                               {R"({"p":"x"})", 400, ""},
                                               {"null", 400, ""},
                                               {"not json", 400, ""}}) {
            SCOPED_TRACE(route + " " + c.body);
            const http::Response r = call("POST", route, c.body);
            EXPECT_EQ(r.status, c.status);
            if (!c.answer.empty()) {
                EXPECT_EQ(r.body, c.answer);
            }
            // Holds for the cases without an exact answer too: whatever the wording, the client
            // gets an error member.
            EXPECT_NE(r.body.find("\"error\""), std::string::npos);
        }
    }
    // Together these two show that refusal comes first: neither the store nor a disk tool was
    // touched by the 14 bad requests.
    EXPECT_EQ(db.GetPassphrase(), "");
    EXPECT_TRUE(root.calls().empty());
}

// EXPERT may read the passphrase but not change it or switch the engine. A missing role and an
// unknown one are both turned away, and no request here leads to a command.
TEST_F(Api, RolesAreCheckedPerRoute) {
    EXPECT_EQ(call("POST", "/sdcard/passphrase/", R"("twelve chars")", "EXPERT").status, 403);
    EXPECT_EQ(call("POST", "/docker/", "true", "EXPERT").status, 403);
    EXPECT_EQ(call("POST", "/sdcard/eject", "", "").status, 403);
    EXPECT_EQ(call("GET", "/sdcard/passphrase", "", "EXPERT").status, 200);
    EXPECT_EQ(call("GET", "/docker", "", "viewer").status, 403);
    EXPECT_TRUE(root.calls().empty());
}

TEST_F(Api, SettingAPassphraseTriesItOnTheCardOnceAndAnswersNoContent) {
    root.insertCard();
    // The lower-case role is deliberate input: "admin" is accepted just as "ADMIN" is elsewhere.
    const http::Response first = call("POST", "/sdcard/passphrase/", R"("twelve chars")", "admin");
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(first.body, "");
    EXPECT_NE(std::find(root.calls().begin(), root.calls().end(), "cryptsetup luksOpen /dev/mmcblk1 sdcard -"),
              root.calls().end());
    const http::Response read = call("GET", "/sdcard/passphrase/", "", "EXPERT");
    EXPECT_EQ(read.body, "\"twelve chars\"\n");
    EXPECT_EQ(read.contentType, "application/json; charset=UTF-8");

    // Emptying the record first means that a command seen afterwards could come only from the
    // second request. Sending the same passphrase again must succeed without running one.
    root.clearCalls();
    EXPECT_EQ(call("POST", "/sdcard/passphrase/", R"("twelve chars")").status, 204);
    EXPECT_TRUE(root.calls().empty());
}

TEST_F(Api, APassphraseThatDoesNotOpenTheCardIsRefusedWithAnAnswerThatSaysSo) {
    root.insertCard();
    // Formatting gives the card a known key, so that the next request can offer a different one.
    ASSERT_EQ(call("POST", "/sdcard/format", R"("the card's passphrase")").status, 204);
    const http::Response refused = call("POST", "/sdcard/passphrase/", R"("not the card's passphrase")");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":")" + kPassphraseDoesNotOpenTheCard + "\"}\n");
    // A refusal must leave both sides as they were: the old passphrase is still stored and the
    // card is still mounted.
    EXPECT_EQ(call("GET", "/sdcard/passphrase/").body, "\"the card's passphrase\"\n");
    EXPECT_NE(call("GET", "/sdcard").body.find(R"("mounted":true)"), std::string::npos);

    // From here sudo itself refuses, so umount never runs. The answer carries the runner's start
    // error with the full command line, where a failing umount would give an exit status.
    root.touchSudoDenied();
    const http::Response eject = call("POST", "/sdcard/eject");
    EXPECT_EQ(eject.status, 500);
    EXPECT_EQ(eject.body, R"({"error":"sudo -n refused to run \"umount /mnt/sdcard\": a password is required"})" "\n");
}

TEST_F(Api, SdCardSummaryFormatAndEject) {
    EXPECT_EQ(call("GET", "/sdcard/", "", "EXPERT").body,
              R"({"mounted":false,"capacity":0,"used":0,"isLuks":false,"deviceExist":false})" "\n");
    root.insertCard();
    // The prefix includes the node, so it hits mkfs.btrfs on the card itself and not a call on
    // another target.
    root.failWith(1, "mkfs.btrfs /dev/mmcblk1");
    const http::Response failed = call("POST", "/sdcard/format", R"("a good passphrase")");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"exit status 1"})" "\n");
    // A format that fails part-way must not store the new passphrase.
    EXPECT_EQ(db.GetPassphrase(), "");
    root.clearFailures();
    EXPECT_EQ(call("POST", "/sdcard/format", R"("a good passphrase")").status, 204);
    const http::Response summary = call("GET", "/sdcard");
    EXPECT_NE(summary.body.find(R"("mounted":true)"), std::string::npos);
    EXPECT_NE(summary.body.find(R"("deviceExist":true)"), std::string::npos);
    EXPECT_EQ(call("POST", "/sdcard/eject").status, 204);
    const http::Response again = call("POST", "/sdcard/eject");  // unmounted and locked already: done
    EXPECT_EQ(again.status, 204);
    EXPECT_EQ(again.body, "");
    // The node is still in the fake /dev, as nothing pulled the card; the ejected state alone
    // makes the summary report it as absent.
    EXPECT_NE(call("GET", "/sdcard").body.find(R"("deviceExist":false)"), std::string::npos);
    // An Error that tests false means success. Setting the passphrase brings the ejected card back
    // into use, so the next eject has something to unmount.
    ASSERT_FALSE(sdcard.UpdatePassphrase("a good passphrase"));
    root.failWith(32, "umount");
    const http::Response stuck = call("POST", "/sdcard/eject");  // still mounted: not safe to pull
    EXPECT_EQ(stuck.status, 500);
    EXPECT_EQ(stuck.body, R"({"error":"exit status 32"})" "\n");
}

// Whatever a client sends to a passphrase route may be the passphrase: it must
// reach neither the log, at any level, nor an answer.
TEST_F(Api, NoBodyOfAPassphraseRouteReachesTheLogOrAnAnswer) {
    struct Case {
        std::string body;
        // The text to search for, often just a part of the body: "Secret-11" matches both values
        // of its case, and "Secret-" matches the array member and the object member alike.
        std::string secret;
    };
    const std::vector<Case> bodies = {
        {R"("Default-Level-Secret-8)", "Default-Level-Secret-8"},       // no closing quote
        {R"("Bad-Escape-Secret-9\q")", "Bad-Escape-Secret-9"},          // an escape JSON does not know
        {R"("Trailing-Secret-10" x)", "Trailing-Secret-10"},            // data after the value
        {R"("Trailing-Secret-11" "Second-Secret-11")", "Secret-11"},    // two values
        {"\"Control-Secret-12\n\"", "Control-Secret-12"},               // a raw line feed in the text
        {R"(["Array-Secret-777"])", "Array-Secret-777"},
        {R"([["Nested-Array-Secret-3"], {"k": "Object-Secret-4"}])", "Secret-"},
        {R"({"Key-Secret-5": true})", "Key-Secret-5"},
        {R"({"note": "Member-Secret-6"})", "Member-Secret-6"},
        {"123456789012345", "123456789012345"},                           // a number passphrase, unquoted
        {R"({"passphrase": "Unclosed-Secret-13)", "Unclosed-Secret-13"},
        {"Bare-Word-Secret-14", "Bare-Word-Secret-14"},
    };
    // Methods and routes give 8 pairs, as GET on the format route is skipped. With 12 bodies and 7
    // log levels that makes 672 requests.
    for (const std::string method : {"POST", "GET", "PUT"}) {
        for (const std::string route : {"/sdcard/passphrase/", "/sdcard/passphrase", "/sdcard/format"}) {
            if (method == "GET" && route == "/sdcard/format") continue;
            for (const Case& c : bodies) {
                for (int level = -1; level <= 5; ++level) {
                    SCOPED_TRACE(method + " " + route + " " + c.body + " at level " + std::to_string(level));
                    // The level is set anew for each request, because the end of the previous
                    // round switched logging off.
                    skeleton::log::setLevel(static_cast<std::int8_t>(level));
                    testing::internal::CaptureStdout();
                    testing::internal::CaptureStderr();
                    const http::Response r = call(method, route, c.body);
                    // Both streams are searched, so the check does not depend on where the logger
                    // writes.
                    const std::string logged =
                        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
                    // Silences the log again before the checks, outside the captured part.
                    skeleton::log::setLevel(7);
                    EXPECT_EQ(logged.find(c.secret), std::string::npos) << logged;
                    EXPECT_EQ(r.body.find(c.secret), std::string::npos) << r.body;
                    if (method == "POST") {
                        EXPECT_EQ(r.status, 400) << r.body;
                    }
                    // Guards against an empty success: at levels -1 and 0 the request line must
                    // show up, which proves that logging was on and captured while the secret
                    // stayed out.
                    if (level <= 0) {
                        EXPECT_NE(logged.find(method + " /api/appwarden/v1" + route), std::string::npos) << logged;
                    }
                }
            }
        }
    }
    // Checked once after all the rounds, since a single stored passphrase or tool call in any of
    // them would still be visible here.
    EXPECT_EQ(db.GetPassphrase(), "");
    EXPECT_TRUE(root.calls().empty());
}

TEST_F(Api, AMalformedBodyIsAnsweredWithWhereAndWhatNotWithItsText) {
    const http::Response r = call("POST", "/sdcard/passphrase/", R"("Default-Level-Secret-8)");
    EXPECT_EQ(r.status, 400);
    // The column points one past the end: the body is an opening quote plus 22 characters, 23 in
    // all, so the missing quote is noticed at 24. Likewise "tru" fails at column 4.
    EXPECT_EQ(r.body, R"({"error":"invalid JSON: parse error at line 1, column 24: syntax error while parsing value - )"
                      R"(invalid string: missing closing quote"})" "\n");
    EXPECT_EQ(call("POST", "/docker/", "tru").body,
              R"({"error":"invalid JSON: parse error at line 1, column 4: syntax error while parsing value - )"
              R"(invalid literal"})" "\n");
    // This body is valid JSON of the wrong type, so the message names the two types and gives no
    // position.
    EXPECT_EQ(call("POST", "/docker/", "1").body,
              R"({"error":"json: cannot unmarshal number into value of type bool"})" "\n");
}

TEST_F(Api, DockerRoutesReportTheUnitAndStoreTheWish) {
    // Writes the wish straight to the store, past the service, so wish and unit disagree; the fake
    // unit counts as inactive until something starts it.
    ASSERT_FALSE(db.SetDockerEnabled(true));
    EXPECT_EQ(call("GET", "/docker/", "", "EXPERT").body, "false\n");  // wished, but the unit is stopped
    EXPECT_EQ(call("POST", "/docker/", "1").status, 400);
    EXPECT_EQ(call("POST", "/docker/", "true").status, 204);
    EXPECT_EQ(call("GET", "/docker").body, "true\n");
    // Makes just the stop fail, to see what becomes of the wish when the engine does not obey.
    root.failWith(1, "systemctl stop");
    const http::Response failed = call("POST", "/docker/", "false");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"exit status 1"})" "\n");
    // The failed request asked for false, yet the stored wish is still true.
    EXPECT_TRUE(db.GetDockerEnabled());
}

TEST(MountCheck, OnlyTheExactPathMountedReadWriteAsBtrfsCounts) {
    skeleton::log::setLevel(7);
    FakeRoot root;
    // Replaces the table that FakeRoot wrote. Each line after the first serves one check: the
    // match, a read-only btrfs and a writable ext4.
    std::ofstream(root.path() / "proc/mounts") << "/dev/root / ext4 rw,relatime 0 0\n"
                                                  "/dev/mapper/sdcard /mnt/sdcard btrfs rw,relatime,user_subvol_rm_allowed 0 0\n"
                                                  "/dev/mapper/other /mnt/ro btrfs ro,relatime 0 0\n"
                                                  "/dev/sda1 /mnt/ext ext4 rw 0 0\n";
    const OsFileSystem files = root.fileSystem();
    EXPECT_TRUE(IsMountedAndBtrfs(files, "/mnt/sdcard"));
    // Paths are compared as text, so a trailing slash is enough to miss the entry.
    EXPECT_FALSE(IsMountedAndBtrfs(files, "/mnt/sdcard/"));
    EXPECT_FALSE(IsMountedAndBtrfs(files, "/mnt/ro"));
    EXPECT_FALSE(IsMountedAndBtrfs(files, "/mnt/ext"));
    // This root has no proc/mounts at all; an unreadable table counts as not mounted.
    EXPECT_FALSE(IsMountedAndBtrfs(OsFileSystem((root.path() / "nowhere").string()), "/mnt/sdcard"));
}

TEST(CommandRunner, RunsThroughSudoWithInputAndKeepsAFailingCommandsOutput) {
    skeleton::log::setLevel(7);
    FakeRoot root;
    SudoCmdRunner runner(root.sudo());
    // No card was inserted and /dev/none does not exist, so the fake cryptsetup fails with its own
    // status 4, which must come through unchanged.
    const proc::Result input = runner.CombinedOutputWithStdin("abc", "cryptsetup", {"luksFormat", "/dev/none", "-"});
    EXPECT_EQ(proc::failure(input), "exit status 4");
    EXPECT_EQ(input.exitStatus, 4);
    EXPECT_EQ(input.output, "Device /dev/none does not exist or access denied.\n");
    // The key shows up as a standard input record and not among the arguments, where other
    // processes could read it.
    EXPECT_EQ(root.calls(), (Calls{"cryptsetup luksFormat /dev/none -", "stdin abc"}));

    root.touchSudoDenied();
    const proc::Result denied = runner.CombinedOutput("umount", {"/mnt/sdcard"});
    EXPECT_EQ(proc::failure(denied), "sudo -n refused to run \"umount /mnt/sdcard\": a password is required");
    EXPECT_EQ(denied.exitStatus, -1);  // umount never ran
    // The output keeps sudo's full line, prefix and line feed included, while the failure text
    // above has both removed.
    EXPECT_EQ(denied.output, "sudo: a password is required\n");

    // Here sudo itself is absent, a different case from a refusal: the process cannot be started
    // in the first place.
    SudoCmdRunner missing((root.path() / "bin/no-sudo").string());
    EXPECT_TRUE(proc::failure(missing.CombinedOutput("umount", {"/x"})).has_value());
    // -1 is the runner's mark for a command that never ran, not a cryptsetup status, so the text
    // falls back to quoting the number.
    EXPECT_EQ(luksCode2Message(-1), "unknown cryptsetup error-code -1");
    EXPECT_EQ(luksCode2Message(4), "device not exist");
}

TEST(CommandRunner, ChownGoesThroughTheRunnerWithTheLoginGroup) {
    skeleton::log::setLevel(7);
    FakeRoot root;
    SudoCmdRunner runner(root.sudo());
    // The fake chown fails for this path, and the caller gets the worded exit status.
    EXPECT_EQ(ChownR(runner, "/mnt/missing", "rootlessdocker"), "exit status 1");
    // The colon after the user, with no group behind it, is what makes chown pick the login group,
    // so it must arrive as part of that argument.
    EXPECT_EQ(root.calls(), (Calls{"chown -R rootlessdocker: /mnt/missing"}));
}

}  // namespace
}  // namespace appwarden::test
