#pragma once

// A small binding of our own over the Lua 5.4 C API, made for device scripts.
//
// Lua is built as C and reports errors with longjmp, so a C++ exception must
// never unwind through its frames and a Lua error must never jump over C++
// objects that need their destructors. Every piece of work inside Lua therefore
// runs in a C function called through lua_pcall whose frames hold only
// trivially destructible values; results are read back after lua_pcall has
// returned, with API calls that cannot raise. Failures come back to C++ as
// return values and are turned into LuaException there.
//
// Scripts come from outside, so every state is a sandbox: the base library
// without dofile and loadfile, `load` restricted to text chunks, plus string,
// table, math, utf8, coroutine and the three harmless functions of os (time,
// clock, date).
// Each state has a memory cap (its allocator refuses more) and each call an
// instruction budget (a count hook raises an error when it is used up).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct lua_State;

namespace veltra::qevo {

class LuaException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call that ran out of its instruction budget or its memory: a fault of the
// script itself, not of the data it was given.
class LuaLimitException : public LuaException {
public:
    using LuaException::LuaException;
};

struct LuaLimits {
    // Lua VM instructions one call (top-level run or one transform) may execute.
    std::uint64_t maxInstructions = 20'000'000;
    // Bytes one interpreter state may hold at once.
    std::size_t maxMemoryBytes = 32u * 1024u * 1024u;
};

// What the info table of a transform call is built from.
struct TransformCallInfo {
    std::string deviceAlias;
    std::string origin;
    std::int32_t portIndex = 0;
    bool valid = false;
    std::uint16_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::string iolRev;
    std::uint8_t condition = 0;
    // Present only while a units report is pending for the device.
    std::optional<nlohmann::json> units;
};

struct TransformResults {
    int count = 0;                        // how many values transform returned
    std::optional<nlohmann::json> data;   // result 1, when usable
    std::optional<nlohmann::json> units;  // result 2, when exactly two results and usable
};

class LuaState {
public:
    // Creates a sandboxed state, loads `content` as one text chunk (up to the
    // first zero byte) and runs it once. On failure returns null and puts the
    // reason into `errorText` ("could not create luaState", or the
    // interpreter's error text).
    static std::unique_ptr<LuaState> create(const std::string& content, const LuaLimits& limits,
                                            std::string& errorText);

    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    // Whether the script's global `transform` was a function after its top-level run.
    bool hasTransform() const { return transformRef_ >= 0; }

    // Calls transform(info, data) and converts the results. Throws LuaException
    // with the interpreter's error text when the call raises an error (also when
    // it runs out of instructions or memory); the state stays usable.
    TransformResults callTransform(const TransformCallInfo& info, const nlohmann::json& data);

    std::size_t memoryInUse() const;

    // A full collection, which runs the finalizers of everything no longer
    // reachable. Finalizers run without the instruction hook, so only a caller
    // that can be ended from outside (the script worker) should ask for it.
    void collectGarbage();

    struct Control;  // allocator and hook bookkeeping, kept at a stable address

private:
    LuaState(lua_State* state, std::unique_ptr<Control> control);

    lua_State* state_;
    std::unique_ptr<Control> control_;
    int transformRef_ = -1;
};

// Lua to JSON for one stack slot, following the script contract: only string
// keys, numbers as floating point, booleans and strings; other entries are
// skipped. Returns nothing when the value is not a table or nothing could be
// taken. Uses only API calls that cannot raise, so it may run unprotected.
std::optional<nlohmann::json> luaTableToJson(lua_State* state, int index);

}  // namespace veltra::qevo
