/*
 * Runs device scripts in a capped Lua interpreter and carries JSON in and out of it. create()
 * builds the state, opens the allowed libraries, runs the script once and keeps a registry
 * reference to its transform function, which callTransform() uses from then on. Both take the same
 * path: reset the instruction budget, push a C function and a pointer to a request struct, enter
 * lua_pcall, and build C++ strings and JSON only after it has returned. The allocator and the
 * count hook share one Control, which also tells callTransform() why a call failed.
 */
#include "linkvane/pipeline/LuaState.h"

#include <lua.hpp>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace veltra::qevo {

// The count hook fires every kHookStride instructions; the budget is checked there.
constexpr int kHookStride = 1000;

// The allocator gets this by its user-data pointer and the hook through the state's extra space,
// so it must neither move nor be freed before lua_close has returned.
struct LuaState::Control {
    LuaLimits limits;
    std::size_t bytesInUse = 0;
    std::uint64_t instructionsLeft = 0;
};

namespace {

using Control = LuaState::Control;

// The JSON-to-Lua walk runs inside protected Lua code, where an error jumps over
// the walking frames; that is only sound while they hold nothing to destroy.
static_assert(std::is_trivially_destructible_v<nlohmann::json::object_t::const_iterator>);

// Lua copies the main thread's extra space into each new coroutine, so a hook firing inside a
// coroutine finds the same Control and draws on the same budget.
Control* controlOf(lua_State* state) {
    return *static_cast<Control**>(lua_getextraspace(state));
}

// Refuses to grow a state beyond its cap; Lua turns the refusal into its
// "not enough memory" error after an emergency collection.
void* cappedAllocator(void* userData, void* block, std::size_t oldSize, std::size_t newSize) {
    auto* control = static_cast<Control*>(userData);
    // For a new block Lua passes an object type in oldSize rather than a size, so it counts only
    // when there is a block.
    const std::size_t heldBefore = block != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        control->bytesInUse -= heldBefore;
        return nullptr;
    }
    // Only growth can be refused, because Lua relies on shrinking to succeed. With a cap of 1000
    // and 900 in use, growing a block from 100 to 250 would give 1050 and is refused; growing it
    // to 200 gives exactly 1000 and passes.
    if (newSize > heldBefore && control->bytesInUse - heldBefore + newSize > control->limits.maxMemoryBytes) {
        return nullptr;
    }
    void* grown = std::realloc(block, newSize);
    // When realloc fails the old block is still alive and still counted, so the total stays as it
    // was.
    if (grown != nullptr) {
        control->bytesInUse = control->bytesInUse - heldBefore + newSize;
    }
    return grown;
}

void instructionHook(lua_State* state, lua_Debug* /*debug*/) {
    Control* control = controlOf(state);
    // With 20,000,000 instructions and a stride of 1000, the first 19,999 firings subtract; the
    // 20,000th finds exactly 1000 left and raises.
    if (control->instructionsLeft > static_cast<std::uint64_t>(kHookStride)) {
        control->instructionsLeft -= kHookStride;
        return;
    }
    // Zero doubles as the mark by which callTransform() recognises an exhausted budget.
    control->instructionsLeft = 0;
    // From now on every instruction raises, so a script cannot swallow the
    // error with pcall and carry on.
    lua_sethook(state, instructionHook, LUA_MASKCOUNT, 1);
    luaL_error(state, "instruction limit exceeded");
}

void resetBudget(lua_State* state) {
    Control* control = controlOf(state);
    control->instructionsLeft = control->limits.maxInstructions;
    // The hook has to be set again for each call, since a call that ran out leaves it firing at
    // every instruction.
    lua_sethook(state, instructionHook, LUA_MASKCOUNT, kHookStride);
}

// `load` that accepts text chunks only: the mode argument is forced to "t",
// the other arguments (including an absent environment) stay as given.
int callOriginal(lua_State* state);

int loadTextOnly(lua_State* state) {
    // Padding with nils gives the mode a slot to replace. It stops at three because `load` treats
    // a missing fourth argument differently from a nil environment.
    if (lua_gettop(state) < 3) {
        lua_settop(state, 3);
    }
    lua_pushliteral(state, "t");
    lua_replace(state, 3);
    return callOriginal(state);
}

// Calls the original library function (upvalue 1) with the same arguments.
int callOriginal(lua_State* state) {
    const int arguments = lua_gettop(state);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, arguments, LUA_MULTRET);
    return lua_gettop(state);
}

// Two library functions loop in C for as long as their count says without
// allocating, where neither the instruction hook nor the memory cap can stop
// them: string.rep of an empty text and table.move of nils. Both are bounded here.
int boundedRep(lua_State* state) {
    std::size_t length = 0;
    std::size_t separatorLength = 0;
    luaL_checklstring(state, 1, &length);
    const lua_Integer count = luaL_checkinteger(state, 2);
    luaL_optlstring(state, 3, "", &separatorLength);
    // Repeating nothing gives the empty text whatever the count, so the answer is returned at
    // once. In the other cases with a positive count the result takes memory, which the cap
    // limits.
    if (count > 0 && length == 0 && separatorLength == 0) {
        lua_pushliteral(state, "");
        return 1;
    }
    return callOriginal(state);
}

constexpr lua_Integer kMaxMovedElements = lua_Integer{1} << 24;

int boundedMove(lua_State* state) {
    const lua_Integer first = luaL_checkinteger(state, 2);
    const lua_Integer last = luaL_checkinteger(state, 3);
    // Unsigned difference: exact whenever last >= first, and free of overflow.
    luaL_argcheck(state,
                  last < first || static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) <
                                      static_cast<lua_Unsigned>(kMaxMovedElements),
                  3, "too many elements to move");
    return callOriginal(state);
}

// The original function becomes upvalue 1 of the wrapper, where callOriginal() looks for it.
// Replacing the field in the library table also covers method calls such as text:rep(n), because
// the metatable of strings points at that same table.
void wrapLibraryFunction(lua_State* state, const char* library, const char* name, lua_CFunction wrapper) {
    lua_getglobal(state, library);
    lua_getfield(state, -1, name);
    lua_pushcclosure(state, wrapper, 1);
    lua_setfield(state, -2, name);
    lua_pop(state, 1);
}

void openSandboxLibraries(lua_State* state) {
    const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},       {LUA_STRLIBNAME, luaopen_string}, {LUA_TABLIBNAME, luaopen_table},
        {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_COLIBNAME, luaopen_coroutine},
    };
    for (const auto& library : libraries) {
        // luaL_requiref sets the global and also leaves the library on the stack, hence the pop.
        luaL_requiref(state, library.name, library.func, 1);
        lua_pop(state, 1);
    }
    // Of os only what reads the clock; the full library is opened unregistered and dropped.
    lua_pushcfunction(state, luaopen_os);
    lua_call(state, 0, 1);
    lua_createtable(state, 0, 3);
    for (const char* name : {"time", "clock", "date"}) {
        // Index -2 is the full library here; once the function has been pushed, -2 in the next
        // call is the small table.
        lua_getfield(state, -2, name);
        lua_setfield(state, -2, name);
    }
    lua_setglobal(state, "os");
    lua_pop(state, 1);

    lua_pushnil(state);
    lua_setglobal(state, "dofile");
    lua_pushnil(state);
    lua_setglobal(state, "loadfile");
    lua_getglobal(state, "load");
    lua_pushcclosure(state, loadTextOnly, 1);
    lua_setglobal(state, "load");
    wrapLibraryFunction(state, LUA_STRLIBNAME, "rep", boundedRep);
    wrapLibraryFunction(state, LUA_TABLIBNAME, "move", boundedMove);
}

struct LoadRequest {
    const char* text;
    std::size_t length;
    int transformRef;
};

// Runs under lua_pcall from create(), so an error while opening libraries, compiling or running
// the script ends up there as a status. The request lives in create()'s frame and carries the
// reference back.
int loadAndRunProtected(lua_State* state) {
    auto* request = static_cast<LoadRequest*>(lua_touserdata(state, 1));
    openSandboxLibraries(state);
    // The text doubles as chunk name, which gives the familiar [string "..."]:line: messages.
    if (luaL_loadbufferx(state, request->text, request->length, request->text, "t") != LUA_OK) {
        return lua_error(state);
    }
    lua_call(state, 0, 0);
    lua_getglobal(state, "transform");
    // luaL_ref keeps the function itself, so a script that later reassigns the global `transform`
    // does not change what is called. References are positive, which leaves -1 free to mean that
    // there is none.
    request->transformRef = lua_isfunction(state, -1) ? luaL_ref(state, LUA_REGISTRYINDEX) : -1;
    return 0;
}

void pushString(lua_State* state, const std::string& text) noexcept {
    lua_pushlstring(state, text.data(), text.size());
}

// JSON object (or anything else, which gives an empty table) to a flat Lua table.
void pushJsonAsTable(lua_State* state, const nlohmann::json& value) noexcept {
    const auto* object = value.get_ptr<const nlohmann::json::object_t*>();
    lua_createtable(state, 0, object != nullptr ? static_cast<int>(object->size()) : 0);
    if (object == nullptr) {
        return;
    }
    // get_ptr gives null on a type mismatch instead of throwing, so no C++ exception can start in
    // here. Numbers are pushed as floats, whole ones too: a 5 reaches the script as 5.0.
    for (const auto& [key, member] : *object) {
        if (const auto* flag = member.get_ptr<const nlohmann::json::boolean_t*>()) {
            lua_pushboolean(state, *flag ? 1 : 0);
        } else if (const auto* text = member.get_ptr<const nlohmann::json::string_t*>()) {
            pushString(state, *text);
        } else if (const auto* whole = member.get_ptr<const nlohmann::json::number_integer_t*>()) {
            lua_pushnumber(state, static_cast<lua_Number>(*whole));
        } else if (const auto* natural = member.get_ptr<const nlohmann::json::number_unsigned_t*>()) {
            lua_pushnumber(state, static_cast<lua_Number>(*natural));
        } else if (const auto* real = member.get_ptr<const nlohmann::json::number_float_t*>()) {
            lua_pushnumber(state, static_cast<lua_Number>(*real));
        } else {
            // Nothing has been pushed at this point, so skipping the lua_setfield keeps the stack
            // balanced.
            continue;  // null, objects, arrays and binary values are not passed to scripts
        }
        lua_setfield(state, -2, key.c_str());
    }
}

struct CallRequest {
    const TransformCallInfo* info;
    const nlohmann::json* data;
    int transformRef;
};

void pushInfoTable(lua_State* state, const TransformCallInfo& info) noexcept {
    lua_createtable(state, 0, 9);
    pushString(state, info.deviceAlias);
    lua_setfield(state, -2, "deviceAlias");
    pushString(state, info.origin);
    lua_setfield(state, -2, "origin");
    // The numbers of the info table are Lua integers, unlike those of the data table.
    lua_pushinteger(state, info.portIndex);
    lua_setfield(state, -2, "portIndex");
    lua_pushboolean(state, info.valid ? 1 : 0);
    lua_setfield(state, -2, "valid");
    lua_pushinteger(state, info.vendorId);
    lua_setfield(state, -2, "vendorId");
    lua_pushinteger(state, info.deviceId);
    lua_setfield(state, -2, "deviceId");
    pushString(state, info.iolRev);
    lua_setfield(state, -2, "iolRev");
    lua_pushinteger(state, info.condition);
    lua_setfield(state, -2, "condition");
    // Without units the field is simply absent, and a script reads info.units as nil.
    if (info.units) {
        pushJsonAsTable(state, *info.units);
        lua_setfield(state, -2, "units");
    }
}

int callTransformProtected(lua_State* state) {
    auto* request = static_cast<CallRequest*>(lua_touserdata(state, 1));
    lua_rawgeti(state, LUA_REGISTRYINDEX, request->transformRef);
    pushInfoTable(state, *request->info);
    pushJsonAsTable(state, *request->data);
    lua_call(state, 2, LUA_MULTRET);
    // The request pointer still sits in slot 1 and is no result: with two values returned the top
    // is 3 and 2 is reported.
    return lua_gettop(state) - 1;
}

// The error value on top of the stack as text, without asking Lua to convert
// (a conversion allocates and could raise outside protected code).
std::string takeErrorText(lua_State* state) {
    std::string text;
    const int type = lua_type(state, -1);
    if (type == LUA_TSTRING) {
        // Reading the length along with the characters keeps zero bytes inside the message.
        std::size_t length = 0;
        const char* chars = lua_tolstring(state, -1, &length);
        text.assign(chars, length);
    } else if (type == LUA_TNUMBER) {
        text = lua_isinteger(state, -1) ? std::to_string(lua_tointeger(state, -1))
                                        : std::to_string(lua_tonumber(state, -1));
    } else {
        text = std::string("(error object is a ") + lua_typename(state, type) + " value)";
    }
    lua_pop(state, 1);
    return text;
}

// Checks the lead byte for the sequence length, then gathers six bits from each following byte. C3
// A9 gives 3 << 6 | 0x29 = 0xE9 and passes; a sequence cut off by the end of the text does not.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The smallest code point that needs each length, indexed by the number of following
        // bytes. C0 80 decodes to 0, which is below 0x80, and is rejected as overlong; surrogates
        // and values above 0x10FFFF fail too.
        const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The view points into Lua's own memory and holds only while the string stays reachable, so
// callers copy what they keep.
std::string_view stringAt(lua_State* state, int index) {
    std::size_t length = 0;
    const char* chars = lua_tolstring(state, index, &length);  // a string already: no conversion
    return {chars, length};
}

}  // namespace

std::optional<nlohmann::json> luaTableToJson(lua_State* state, int index) {
    if (lua_type(state, index) != LUA_TTABLE || !lua_checkstack(state, 3)) {
        return std::nullopt;
    }
    // A negative index would point elsewhere once the key and value are pushed.
    index = lua_absindex(state, index);
    nlohmann::json result = nlohmann::json::object();
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        // The type is tested before the text is read because lua_tolstring would turn a number key
        // into a string in place and confuse lua_next.
        if (lua_type(state, -2) == LUA_TSTRING) {
            const std::string_view key = stringAt(state, -2);
            // Text that is not UTF-8 could not be written as JSON later; such entries are dropped.
            if (isValidUtf8(key)) {
                switch (lua_type(state, -1)) {
                    case LUA_TNUMBER:
                        result[std::string(key)] = static_cast<double>(lua_tonumber(state, -1));
                        break;
                    case LUA_TBOOLEAN:
                        result[std::string(key)] = lua_toboolean(state, -1) != 0;
                        break;
                    case LUA_TSTRING:
                        if (const std::string_view text = stringAt(state, -1); isValidUtf8(text)) {
                            result[std::string(key)] = std::string(text);
                        }
                        break;
                    default:
                        break;
                }
            }
        }
        // Removes the value and leaves the key, from which lua_next continues; after the last
        // entry it pops the key as well.
        lua_pop(state, 1);
    }
    // A list such as {1, 2, 3} has no string keys and therefore counts as nothing usable.
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

LuaState::LuaState(lua_State* state, std::unique_ptr<Control> control)
    : state_(state), control_(std::move(control)) {}

// lua_close still frees blocks through the allocator, which works because control_ is destroyed
// only after this body.
LuaState::~LuaState() { lua_close(state_); }

std::unique_ptr<LuaState> LuaState::create(const std::string& content, const LuaLimits& limits,
                                           std::string& errorText) {
    errorText.clear();
    auto control = std::make_unique<Control>();
    control->limits = limits;
    lua_State* raw = lua_newstate(cappedAllocator, control.get());
    if (raw == nullptr) {
        errorText = "could not create luaState";
        return nullptr;
    }
    *static_cast<Control**>(lua_getextraspace(raw)) = control.get();
    // From here on an early return closes the interpreter. Moving the pointer leaves Control at
    // its address, so the copies held by Lua remain valid.
    std::unique_ptr<LuaState> state(new LuaState(raw, std::move(control)));

    LoadRequest request{content.c_str(), std::strlen(content.c_str()), -1};
    resetBudget(raw);
    // Neither push allocates, so both may happen outside protected code.
    lua_pushcfunction(raw, loadAndRunProtected);
    lua_pushlightuserdata(raw, &request);
    if (lua_pcall(raw, 1, 0, 0) != LUA_OK) {
        errorText = takeErrorText(raw);
        return nullptr;
    }
    state->transformRef_ = request.transformRef;
    return state;
}

TransformResults LuaState::callTransform(const TransformCallInfo& info, const nlohmann::json& data) {
    if (!hasTransform()) {
        throw LuaException("no transform() function in lua script");
    }
    // Empties the stack on return and on throw alike, so the next call again finds its first
    // result in slot 1.
    struct StackReset {
        lua_State* state;
        ~StackReset() { lua_settop(state, 0); }
    } reset{state_};

    CallRequest request{&info, &data, transformRef_};
    resetBudget(state_);
    lua_pushcfunction(state_, callTransformProtected);
    lua_pushlightuserdata(state_, &request);
    if (const int status = lua_pcall(state_, 1, LUA_MULTRET, 0); status != LUA_OK) {
        // Either limit gives the narrower exception type, so a caller can tell it from an ordinary
        // script error.
        if (status == LUA_ERRMEM || control_->instructionsLeft == 0) {
            throw LuaLimitException(takeErrorText(state_));
        }
        throw LuaException(takeErrorText(state_));
    }
    TransformResults results;
    results.count = lua_gettop(state_);
    if (results.count >= 1) {
        results.data = luaTableToJson(state_, 1);
    }
    // A third result makes the units ignored while the data is still taken.
    if (results.count == 2) {
        results.units = luaTableToJson(state_, 2);
    }
    return results;
}

// Counts what the allocator has handed out, including the libraries and garbage not yet collected.
std::size_t LuaState::memoryInUse() const { return control_->bytesInUse; }

void LuaState::collectGarbage() { lua_gc(state_, LUA_GCCOLLECT); }

}  // namespace veltra::qevo
