/*
 * Runs small Lua scripts inside the test process and checks which library functions they reach,
 * how the instruction and memory limits end runaway code, and how values cross between JSON and
 * Lua. Most tests go through callWith, which wraps a body in a transform function, creates a fresh
 * state and makes one call; errorOf turns what it throws into text. Tests about a failed creation,
 * or about a state that outlives an error, call LuaState::create directly.
 */
#include "linkvane/pipeline/LuaState.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace veltra::qevo;

namespace {

// Runs `body` as the body of transform and returns its results (or throws LuaException).
TransformResults callWith(const std::string& body, const nlohmann::json& data = nlohmann::json::object(),
                          const LuaLimits& limits = {}) {
    std::string error;
    // The body gets lines of its own, so a trailing line comment in it cannot swallow the `end`.
    auto state = LuaState::create("function transform(info, data)\n" + body + "\nend", limits, error);
    if (!state) {
        throw LuaException("create failed: " + error);
    }
    // JsonToLuaAndBack compares these fixed values field by field; a change here has to be made
    // there as well.
    return state->callTransform(TransformCallInfo{"master1port2", "master1", 2, true, 310, 1234, "1.1", 3, {}}, data);
}

std::string errorOf(const std::string& body) {
    try {
        callWith(body);
    } catch (const LuaException& error) {
        return error.what();
    }
    // Stands for a body that ran through. A comparison with it tells that something failed, not
    // what, and a syntax error counts too.
    return "<no error>";
}

TEST(LuaSandbox, DangerousFunctionsAreUnreachable) {
    const char* attempts[] = {
        "os.execute('true')", "io.open('/etc/passwd')", "require('os')", "dofile('/etc/passwd')",
        "loadfile('/etc/passwd')", "os.remove('/tmp/x')", "os.getenv('HOME')", "package.loadlib('x', 'y')",
        "debug.getregistry()",
        // A binary chunk cannot be loaded, so dumped bytecode never runs.
        "assert(load(string.dump(function() end)))",
    };
    for (const char* attempt : attempts) {
        EXPECT_NE(errorOf(attempt), "<no error>") << attempt;
    }
    // They are simply not there.
    EXPECT_NE(errorOf("os.execute('true')").find("attempt to call a nil value (field 'execute')"), std::string::npos);
    // The two messages differ because the os table exists without its execute field, while io is
    // missing as a whole.
    EXPECT_NE(errorOf("io.open('/etc/passwd')").find("attempt to index a nil value (global 'io')"), std::string::npos);
    EXPECT_NE(errorOf("require('os')").find("attempt to call a nil value (global 'require')"), std::string::npos);
}

TEST(LuaSandbox, HarmlessLibrariesWork) {
    // Worked values: utf8.char(228) is the two bytes C3 A4, and #table.concat({'a','b'}) is 2. The
    // coroutine starts with 21 and yields 42; resume returns true and 42, and select(2, ...) drops
    // the true.
    const auto results = callWith(
        "return {t = os.time() > 0, c = os.clock() >= 0, d = #os.date('%Y') == 4, s = string.upper('a'),"
        " m = math.floor(2.5), u = utf8.char(228), n = #table.concat({'a','b'}), l = load('return 5')(),"
        " co = select(2, coroutine.resume(coroutine.create(function(x) coroutine.yield(x * 2) end), 21))}");
    ASSERT_TRUE(results.data);
    EXPECT_EQ(*results.data, (nlohmann::json{{"t", true}, {"c", true}, {"d", true}, {"s", "A"}, {"m", 2.0},
                                             {"u", "\xC3\xA4"}, {"n", 2.0}, {"l", 5.0}, {"co", 42.0}}));
    // The instruction budget reaches into coroutines as well.
    EXPECT_NE(errorOf("coroutine.wrap(function() while true do end end)()").find("instruction limit exceeded"),
              std::string::npos);
}

TEST(LuaSandbox, EndlessLoopIsStoppedAndTheStateGoesOn) {
    std::string error;
    auto state = LuaState::create(
        "function transform(info, data) if data.loop then while true do end end return {ok = true} end", {}, error);
    ASSERT_TRUE(state) << error;
    const TransformCallInfo info{"a", "m", 1, true, 0, 0, "", 0, {}};
    const auto started = std::chrono::steady_clock::now();
    try {
        state->callTransform(info, {{"loop", true}});
        FAIL() << "the loop was not stopped";
    } catch (const LuaException& stopped) {
        EXPECT_NE(std::string(stopped.what()).find("instruction limit exceeded"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // This goes to the very state that was stopped, so a spent budget must not spoil later calls.
    EXPECT_EQ(state->callTransform(info, {{"loop", false}}).data, (nlohmann::json{{"ok", true}}));
}

TEST(LuaSandbox, ErrorSwallowedByPcallStillStopsTheLoop) {
    // The inner pcall catches the first limit error and the outer loop goes round again, so the
    // call can end only if the limit also strikes outside the pcall.
    EXPECT_NE(errorOf("while true do pcall(function() while true do end end) end"), "<no error>");
}

TEST(LuaSandbox, MemoryBombIsStoppedAtTheCap) {
    // Strings of a little over 4 KiB fill 4 MiB after about a thousand rounds, long before 100
    // million instructions are used up, so the memory cap is what ends the loop.
    const LuaLimits limits{100'000'000, 4u * 1024u * 1024u};
    std::string error;
    auto state = LuaState::create(
        "function transform(info, data) local t = {} while true do t[#t + 1] = string.rep('x', 4096) .. #t end end",
        limits, error);
    ASSERT_TRUE(state) << error;
    try {
        state->callTransform({}, nullptr);
        FAIL() << "the allocation was not stopped";
    } catch (const LuaException& stopped) {
        EXPECT_NE(std::string(stopped.what()).find("not enough memory"), std::string::npos) << stopped.what();
    }
    EXPECT_LE(state->memoryInUse(), limits.maxMemoryBytes);
    // One request of 1 TiB has to fail by itself, without a loop creeping up to the cap.
    EXPECT_NE(errorOf("local s = string.rep('x', 1 << 40)"), "<no error>");
}

TEST(LuaSandbox, LibraryLoopsThatNeverAllocateAreBounded) {
    // Both would otherwise spin in C, out of reach of the instruction hook.
    EXPECT_EQ(*callWith("return {r = string.rep('', 1 << 62), s = (''):rep(1 << 62)}").data,
              (nlohmann::json{{"r", ""}, {"s", ""}}));
    // Moving nil over nil in an empty table adds nothing, so the memory cap would not end this
    // either; the request is refused for its element count.
    EXPECT_NE(errorOf("local t = {} table.move(t, 1, 1 << 62, 1)").find("too many elements to move"),
              std::string::npos);
    // An ordinary move still works: shifting {1, 2, 3} by one place gives {1, 1, 2, 3}, of length
    // 4.
    EXPECT_EQ(*callWith("return {n = #table.move({1, 2, 3}, 1, 3, 2)}").data, (nlohmann::json{{"n", 4.0}}));
}

TEST(LuaSandbox, TopLevelLoopAndErrorsFailCreation) {
    std::string error;
    // Creating a state runs the script's top level, so the limits have to hold there too, before
    // transform is ever called.
    EXPECT_FALSE(LuaState::create("while true do end", {}, error));
    EXPECT_NE(error.find("instruction limit exceeded"), std::string::npos);
    EXPECT_FALSE(LuaState::create("error({})", {}, error));
    EXPECT_EQ(error, "(error object is a table value)");
    // The escape byte followed by "Lua" opens a precompiled chunk, which is refused whatever comes
    // after it.
    EXPECT_FALSE(LuaState::create("\x1bLua binary", {}, error));
    EXPECT_NE(error.find("attempt to load a binary chunk"), std::string::npos) << error;
}

TEST(LuaConversion, JsonToLuaAndBack) {
    // Numbers arrive as floats; null, arrays and objects are not passed in.
    const auto in = callWith(
        "return {isFloat = math.type(data.i) == 'float', b = data.b, s = data.s, f = data.f,"
        " gone = (data.n == nil and data.a == nil and data.o == nil)}",
        {{"i", 7}, {"b", false}, {"s", "txt"}, {"f", 1.5}, {"n", nullptr}, {"a", {1}}, {"o", {{"x", 1}}}});
    EXPECT_EQ(*in.data, (nlohmann::json{{"isFloat", true}, {"b", false}, {"s", "txt"}, {"f", 1.5}, {"gone", true}}));

    const auto info = callWith("return info");
    EXPECT_EQ(*info.data, (nlohmann::json{{"deviceAlias", "master1port2"}, {"origin", "master1"}, {"portIndex", 2.0},
                                          {"valid", true}, {"vendorId", 310.0}, {"deviceId", 1234.0},
                                          {"iolRev", "1.1"}, {"condition", 3.0}}));

    // Integers go out as floats; non-string keys, tables and invalid UTF-8 are dropped.
    const auto out = callWith("return {x = 7, a = {}, c = true, [1] = 'one', bad = '\\xff', ['\\xfe'] = 1}");
    // Comparing the dumped text shows the 7.0; as JSON values, 7 and 7.0 would compare equal.
    EXPECT_EQ(out.data->dump(), R"({"c":true,"x":7.0})");

    // With the integer keys dropped nothing remains, and that gives no data at all instead of an
    // empty object.
    EXPECT_FALSE(callWith("return {1, 2, 3}").data);
    EXPECT_FALSE(callWith("return {}").data);
    EXPECT_FALSE(callWith("return 'text'").data);
    EXPECT_EQ(callWith("return").count, 0);
}

TEST(LuaConversion, SecondResultOnlyWithExactlyTwoResults) {
    const auto two = callWith("return {a = 1}, {a = 'mm'}");
    EXPECT_EQ(two.count, 2);
    EXPECT_EQ(two.units, (nlohmann::json{{"a", "mm"}}));
    const auto three = callWith("return {a = 1}, {a = 'mm'}, {}");
    EXPECT_EQ(three.count, 3);
    EXPECT_FALSE(three.units);
    EXPECT_FALSE(callWith("return {a = 1}, nil").units);
}

}  // namespace
