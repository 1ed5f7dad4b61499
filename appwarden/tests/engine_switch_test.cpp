#include "appwarden/DockerService.h"
#include "appwarden/tests/FakeRoot.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

#include <atomic>

namespace appwarden::test {
namespace {

// The leading space lets the name be appended to a verb. It must stay above the three strings
// built from it, since they are initialised from top to bottom.
const std::string unitName = " rootless-docker.service";
const std::string start = "systemctl start" + unitName;
const std::string stop = "systemctl stop" + unitName;
const std::string query = "systemctl is-active" + unitName;
const std::string ui = "UI up";

// Notes the bring-up before returning, so a failing one shows in the call list too. The error is
// empty by default, which means success.
class RecordingPortainer final : public Portainer {
public:
    explicit RecordingPortainer(const FakeRoot& root) : root_(root) {}
    skeleton::Error Up() override {
        root_.note({"UI", "up"});
        return error;
    }
    skeleton::Error error;

private:
    const FakeRoot& root_;
};

// The members depend on each other in order of declaration: the store, runner and UI are built
// from root, and docker from those three. Moving one would use a member before it is built.
struct Switch {
    Switch() : db(skeleton::DbConfig{root.path().string()}, "appwarden"), runner(root.sudo()), portainer(root),
               docker(db, runner, portainer) {}
    FakeRoot root;
    appwarden::JSONFileDb db;
    SudoCmdRunner runner;
    RecordingPortainer portainer;
    DockerService docker;
};

enum class Op { EndpointOn, EndpointOff, InternalOn, InternalOff };

struct Cell {
    Op op;
    bool wish;         // W before
    bool active;       // U before
    // Compared exactly, so an extra, missing or reordered command fails the cell. An empty list
    // means that nothing may be run.
    std::vector<std::string> commands;
    bool wishAfter;
    bool activeAfter;
};

TEST(EngineSwitch, EveryCellOfTheTableRunsItsCommandsAndLeavesWishAndUnitAsDocumented) {
    skeleton::log::setLevel(7);
    // Four operations times two wishes times two unit states give 16 cells. The endpoint asks for
    // the unit's state only when the stored wish already equals the request: On with wish true and
    // an inactive unit gives query, start, ui, while On with wish false starts at once. The
    // internal start acts only when the wish is true, and the internal stop runs in each case and
    // leaves the wish alone.
    const std::vector<Cell> table = {
        {Op::EndpointOn, false, false, {start, ui}, true, true},
        {Op::EndpointOn, true, true, {query}, true, true},
        {Op::EndpointOn, true, false, {query, start, ui}, true, true},
        {Op::EndpointOn, false, true, {start, ui}, true, true},
        {Op::EndpointOff, false, false, {query}, false, false},
        {Op::EndpointOff, true, true, {stop}, false, false},
        {Op::EndpointOff, true, false, {stop}, false, false},
        {Op::EndpointOff, false, true, {query, stop}, false, false},
        {Op::InternalOn, false, false, {}, false, false},
        {Op::InternalOn, true, true, {start, ui}, true, true},
        {Op::InternalOn, true, false, {start, ui}, true, true},
        {Op::InternalOn, false, true, {}, false, true},
        {Op::InternalOff, false, false, {stop}, false, false},
        {Op::InternalOff, true, true, {stop}, true, false},
        {Op::InternalOff, true, false, {stop}, true, false},
        {Op::InternalOff, false, true, {stop}, false, false},
    };
    int index = 0;
    for (const Cell& cell : table) {
        SCOPED_TRACE("cell " + std::to_string(index++));
        // A new root and store for each cell, so no call or wish carries over from the one before.
        Switch s;
        ASSERT_FALSE(s.db.SetDockerEnabled(cell.wish));
        s.root.setUnit(cell.active ? "active" : "inactive");
        skeleton::Error error;
        switch (cell.op) {
        case Op::EndpointOn: error = s.docker.SetEnabledEndpoint(true); break;
        case Op::EndpointOff: error = s.docker.SetEnabledEndpoint(false); break;
        case Op::InternalOn: error = s.docker.SetEnabledInternal(true); break;
        case Op::InternalOff: error = s.docker.SetEnabledInternal(false); break;
        }
        // gtest evaluates the streamed part only when the check fails, so error is dereferenced
        // only when it holds a text.
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(s.root.calls(), cell.commands);
        EXPECT_EQ(s.db.GetDockerEnabled(), cell.wishAfter);
        EXPECT_EQ(s.root.unit(), cell.activeAfter ? "active" : "inactive");
    }
}

TEST(EngineSwitch, AFailedUiBringUpStopsTheUnitAgainAndOnlyTheInternalStartDropsTheWish) {
    skeleton::log::setLevel(7);
    {
        Switch s;
        s.portainer.error = "no such file or directory";
        EXPECT_EQ(s.docker.SetEnabledEndpoint(true), "no such file or directory");
        // The unit had already started when the UI failed, so the stop at the end takes that start
        // back.
        EXPECT_EQ(s.root.calls(), (std::vector<std::string>{start, ui, stop}));
        EXPECT_FALSE(s.db.GetDockerEnabled());
        ASSERT_FALSE(s.db.SetDockerEnabled(true));
        s.root.setUnit("active");
        s.root.clearCalls();
        // The UI error is still set here, so success also shows that the UI was not called.
        EXPECT_TRUE(s.docker.SetEnabledEndpoint(true) == std::nullopt);  // already as wished: nothing to bring up
    }
    {
        Switch s;
        // Needed for the internal start to do anything: with a false wish it returns without a
        // command, and the UI error would never come up.
        ASSERT_FALSE(s.db.SetDockerEnabled(true));
        s.portainer.error = "engine answered status 500";
        EXPECT_EQ(s.docker.SetEnabledInternal(true), "engine answered status 500");
        EXPECT_EQ(s.root.calls(), (std::vector<std::string>{start, ui, stop}));
        EXPECT_FALSE(s.db.GetDockerEnabled());
        EXPECT_EQ(s.root.unit(), "inactive");
    }
    {
        Switch s;
        ASSERT_FALSE(s.db.SetDockerEnabled(true));
        s.root.failWith(1, "systemctl start");
        EXPECT_EQ(s.docker.SetEnabledEndpoint(true), "exit status 1");
        EXPECT_TRUE(s.db.GetDockerEnabled());  // the endpoint leaves the wish as it was
        // Gets as far as the failing start only because the endpoint call before it kept the wish
        // true.
        EXPECT_EQ(s.docker.SetEnabledInternal(true), "exit status 1");
        EXPECT_FALSE(s.db.GetDockerEnabled());
    }
}

// Answers is-active with a fixed text and exit status.
class StateRunner final : public CmdRunner {
public:
    StateRunner(std::string text, int status) : text_(std::move(text)), status_(status) {}
    // The command is ignored, so whatever the service asks gets the same answer.
    proc::Result CombinedOutput(const std::string&, const std::vector<std::string>&) override {
        proc::Result r;
        r.output = text_;
        r.exitStatus = status_;
        return r;
    }
    proc::Result CombinedOutputWithStdin(const std::string&, const std::string& c,
                                         const std::vector<std::string>& a) override {
        return CombinedOutput(c, a);
    }

private:
    std::string text_;
    int status_;
};

TEST(EngineSwitch, OnlyTheWholeAnswerActiveCountsAsRunning) {
    skeleton::log::setLevel(7);
    FakeRoot root;
    appwarden::JSONFileDb db(skeleton::DbConfig{root.path().string()}, "appwarden");
    RecordingPortainer portainer(root);
    struct Case {
        std::string text;
        int status;
        bool running;
    };
    // "inactive" contains "active", so a search within the text would take a stopped unit for a
    // running one. The last case shows that the right text with a failing exit status does not
    // count either.
    for (const Case& c : std::vector<Case>{{"active\n", 0, true},
                                           {"inactive\n", 3, false},
                                           {"inactive\n", 0, false},
                                           {"activating\n", 0, false},
                                           {"active\n", 1, false}}) {
        StateRunner runner(c.text, c.status);
        DockerService docker(db, runner, portainer);
        EXPECT_EQ(docker.IsDaemonRunning(), c.running) << c.text << " status " << c.status;
    }
}

}  // namespace
}  // namespace appwarden::test
