// linkvane-script-worker: runs one device script for linkvane, outside its
// process. linkvane starts it with a stream socket as descriptor 3, sends the
// script once and then the device's measurements (see ScriptWire.h), and ends
// it with SIGKILL when a call misses its deadline. Whatever a script does here
// (loop in a finalizer or inside a C library function, exhaust memory, crash)
// costs this process only.
//
// Arguments: --address-space BYTES (0: no limit) --lua-memory BYTES --lua-instructions COUNT
//            --max-result BYTES (0: no bound)

#include "linkvane/pipeline/LuaState.h"
#include "linkvane/pipeline/ScriptWire.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace veltra::qevo;

namespace {

constexpr int kChannel = 3;

// The address-space limit cannot be combined with a sanitizer, whose shadow
// memory alone is far larger than any sensible limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanLimitAddressSpace = false;
#else
constexpr bool kCanLimitAddressSpace = true;
#endif

struct Arguments {
    unsigned long long addressSpace = 0;
    LuaLimits lua;
    std::size_t maxResultBytes = 0;
};

constexpr const char kUsage[] =
    "usage: linkvane-script-worker [--address-space B] [--lua-memory B] [--lua-instructions N] [--max-result B]\n"
    "Runs one device script for linkvane, which starts it with its channel (a stream socket) as\n"
    "descriptor 3; it is no program to run by hand.\n"
    "  --address-space B    the process's address space in bytes (0, the default: no limit)\n"
    "  --lua-memory B       the script's memory in bytes\n"
    "  --lua-instructions N the instructions a call may run\n"
    "  --max-result B       the bytes a result may have (0, the default: no bound)\n"
    "Exit status: 0 when linkvane closes the channel and for --help; 1 without a channel on\n"
    "descriptor 3; 2 for a wrong command line.\n";

// Reads the command line; on a wrong one, the line that says what is wrong.
std::optional<std::string> parse(int argc, char** argv, Arguments& arguments) {
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag != "--address-space" && flag != "--lua-memory" && flag != "--lua-instructions" &&
            flag != "--max-result") {
            return "unknown argument \"" + flag + "\"";
        }
        if (i + 1 >= argc) {
            return flag + " needs a value";
        }
        const std::string text = argv[i + 1];
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0) {
            return flag + " " + text + " is not a number (0 or more)";
        }
        if (flag == "--address-space") {
            arguments.addressSpace = value;
        } else if (flag == "--lua-memory") {
            arguments.lua.maxMemoryBytes = static_cast<std::size_t>(value);
        } else if (flag == "--lua-instructions") {
            arguments.lua.maxInstructions = value;
        } else {
            arguments.maxResultBytes = static_cast<std::size_t>(value);
        }
    }
    return std::nullopt;
}

void say(const std::string& line) {
    [[maybe_unused]] const auto ignored = ::write(2, line.data(), line.size());
}

void confine(const Arguments& arguments) {
    // Ends with linkvane, also when linkvane is killed without a chance to end it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (kCanLimitAddressSpace && arguments.addressSpace > 0) {
        const rlimit space{arguments.addressSpace, arguments.addressSpace};
        ::setrlimit(RLIMIT_AS, &space);
    }
    // Nothing of linkvane's but the channel stays open in here.
    ::close_range(kChannel + 1, ~0u, 0);
}

nlohmann::json loadScript(std::unique_ptr<LuaState>& state, const nlohmann::json& request, const LuaLimits& limits) {
    std::string error;
    state = LuaState::create(request.value("script", std::string()), limits, error);
    if (!state) {
        return {{"ok", false}, {"error", error}};
    }
    // What the top level left behind is finalized now, under linkvane's
    // deadline, rather than at some later call (a state here is never closed).
    state->collectGarbage();
    return {{"ok", true}, {"transform", state->hasTransform()}};
}

TransformCallInfo infoFrom(const nlohmann::json& info) {
    TransformCallInfo call;
    call.deviceAlias = info.value("deviceAlias", std::string());
    call.origin = info.value("origin", std::string());
    call.portIndex = info.value("portIndex", 0);
    call.vendorId = info.value("vendorId", std::uint16_t{0});
    call.deviceId = info.value("deviceId", std::uint32_t{0});
    call.iolRev = info.value("iolRev", std::string());
    call.condition = info.value("condition", std::uint8_t{0});
    return call;
}

// Replies of one call waiting to be sent together: one write (and one wake-up
// of linkvane) for many small replies. They wait at most kReplyDelay, so that
// linkvane's deadline still applies to each call and not to the whole batch,
// and a script that hangs in one call costs the replies of at most that long
// before it.
constexpr auto kReplyDelay = std::chrono::milliseconds(1);

class ReplyBuffer {
public:
    explicit ReplyBuffer(std::size_t maxResultBytes) : maxResultBytes(maxResultBytes) {}

    enum class Added { Yes, TooLarge, Failed };
    // A reply whose encoding is over the bound is not added (TooLarge): it is
    // the script's fault, and the caller answers with an error instead.
    Added add(const nlohmann::json& reply) {
        if (bytes.empty()) {
            since = std::chrono::steady_clock::now();
        }
        const std::size_t before = bytes.size();
        if (!scriptwire::appendFrame(bytes, reply)) {
            flush();  // the replies before it are good
            return Added::Failed;
        }
        if (maxResultBytes > 0 && bytes.size() - before > maxResultBytes + scriptwire::kFrameHeaderBytes) {
            lastTooLarge = bytes.size() - before - scriptwire::kFrameHeaderBytes;
            bytes.resize(before);
            return Added::TooLarge;
        }
        return std::chrono::steady_clock::now() - since < kReplyDelay || flush() ? Added::Yes : Added::Failed;
    }
    // The encoded size of the reply add() last refused as too large.
    std::size_t lastTooLarge = 0;
    const std::size_t maxResultBytes;
    bool flush() {
        const bool written = bytes.empty() || scriptwire::writeBytes(kChannel, bytes);
        bytes.clear();
        return written;
    }

private:
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point since;
};

// The error reply of a call that hit one of its bounds; linkvane counts it as a failure of the script.
nlohmann::json limitError(const std::string& text) { return {{"error", text}, {"limit", true}}; }

bool callTransform(LuaState* state, const nlohmann::json& request, std::size_t maxResultBytes) {
    ReplyBuffer replies(maxResultBytes);
    TransformCallInfo info = infoFrom(request.at("info"));
    if (const auto units = request.find("units"); units != request.end()) {
        info.units = *units;
    }
    for (const auto& item : request.at("items")) {
        info.valid = item.value("valid", false);
        nlohmann::json reply;
        std::optional<nlohmann::json> units;
        if (state == nullptr) {
            reply = {{"error", "no script loaded"}};
        } else {
            try {
                auto results = state->callTransform(info, item.contains("data") ? item["data"] : nlohmann::json());
                reply = {{"count", results.count}};
                if (results.data) {
                    reply["data"] = std::move(*results.data);
                }
                if (results.count == 2 && results.units) {
                    units = results.units;
                    reply["units"] = std::move(*results.units);
                }
            } catch (const LuaLimitException& error) {
                reply = limitError(error.what());
            } catch (const LuaException& error) {
                reply = {{"error", error.what()}};
            }
        }
        auto added = replies.add(reply);
        if (added == ReplyBuffer::Added::TooLarge) {
            added = replies.add(limitError("the result of " + std::to_string(replies.lastTooLarge) +
                                           " bytes is larger than the " + std::to_string(maxResultBytes) +
                                           " bytes a result may have"));
        } else if (added == ReplyBuffer::Added::Yes && units) {
            info.units = std::move(*units);  // kept for the calls after it, as the reply says
        }
        if (added != ReplyBuffer::Added::Yes) {
            return false;
        }
    }
    return replies.flush();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            [[maybe_unused]] const auto ignored = ::write(1, kUsage, sizeof kUsage - 1);
            return 0;
        }
    }
    Arguments arguments;
    if (const auto wrong = parse(argc, argv, arguments)) {
        say("linkvane-script-worker: " + *wrong + " (--help shows the usage)\n");
        return 2;
    }
    struct stat channel {};
    if (::fstat(kChannel, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        say("linkvane-script-worker: descriptor 3 is no socket; linkvane starts this program with its channel there\n");
        return 1;
    }
    confine(arguments);
    // Tells linkvane the program is up, so that its deadlines measure the script alone.
    if (!scriptwire::writeFrame(kChannel, {{"ready", true}})) {
        ::_exit(1);
    }
    // The state is never closed: closing would run the script's finalizers,
    // which may not end. The process exit frees everything.
    std::unique_ptr<LuaState> state;
    scriptwire::FrameReader reader(kChannel);
    for (;;) {
        nlohmann::json request;
        if (reader.read(request) != scriptwire::FrameReader::Result::Frame) {
            break;
        }
        try {
            const auto op = request.value("op", std::string());
            if (op == "load" && !state) {
                if (!scriptwire::writeFrame(kChannel, loadScript(state, request, arguments.lua))) {
                    break;
                }
            } else if (op == "call") {
                if (!callTransform(state.get(), request, arguments.maxResultBytes)) {
                    break;
                }
            } else {
                break;
            }
        } catch (const std::exception&) {
            break;  // a request of a form linkvane never sends
        }
    }
    ::_exit(0);
}
