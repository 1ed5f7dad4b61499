#include "knobwatch/Config.h"

#include "common/json/Members.h"
#include "common/process/ChildProcess.h"
#include "common/text/QuotedText.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace knob {
namespace {

using Json = nlohmann::ordered_json;

// Lives at namespace scope because SystemConfig keeps only a reference, which must stay valid when
// no file system is passed in.
const RealFileSystem realFileSystem;

// The last member whose key matches regardless of case; null counts as missing.
const Json* member(const Json& object, const char* key) {
    // Walking backwards past nulls means that a null does not hide an earlier value: "Node": "a"
    // followed by "node": null still yields "a".
    const auto found = veltra::json::membersIgnoringCase(object, key);
    const auto last = std::find_if(found.rbegin(), found.rend(), [](const Json* value) { return !value->is_null(); });
    return last == found.rend() ? nullptr : *last;
}

const char* kindOf(const Json& value) {
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_boolean()) return "bool";
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    return "null";
}

// Numbers are shown with their value, other values by kind alone: 300 for event.type reads "json:
// cannot unmarshal number 300 into field event.type of type uint8".
std::string mismatch(const Json& value, const std::string& field, const char* type) {
    const std::string shown = value.is_number() ? "number " + value.dump() : kindOf(value);
    return fmt::format("json: cannot unmarshal {} into field {} of type {}", shown, field, type);
}

// Each reader leaves its field unchanged when the key is missing and returns an
// error text when the value has the wrong type or range.
std::string readText(const Json& object, const char* key, const std::string& field, std::string& out) {
    if (const Json* value = member(object, key)) {
        if (!value->is_string()) {
            return mismatch(*value, field, "string");
        }
        out = value->get<std::string>();
    }
    return {};
}

std::string readFlag(const Json& object, const char* key, const std::string& field, bool& out) {
    if (const Json* value = member(object, key)) {
        if (!value->is_boolean()) {
            return mismatch(*value, field, "bool");
        }
        out = value->get<bool>();
    }
    return {};
}

std::string readByte(const Json& object, const char* key, const std::string& field, std::uint8_t& out) {
    if (const Json* value = member(object, key)) {
        // The sign is tested before the value is read as unsigned, so -1 is refused instead of
        // wrapping to a huge number. 3.0 is refused too, as it parses as a floating-point value.
        // Of the whole numbers, 255 passes and 256 is stopped before the narrowing cast.
        const bool whole = value->is_number_unsigned() ||
                           (value->is_number_integer() && value->get<std::int64_t>() >= 0);
        if (!whole || value->get<std::uint64_t>() > std::numeric_limits<std::uint8_t>::max()) {
            return mismatch(*value, field, "uint8");
        }
        out = static_cast<std::uint8_t>(value->get<std::uint64_t>());
    }
    return {};
}

std::string readObject(const Json& object, const char* key, const std::string& field, const Json*& out) {
    // A missing key sets out to null, and decode then skips the whole section, leaving its
    // defaults.
    out = member(object, key);
    if (out != nullptr && !out->is_object()) {
        return mismatch(*out, field, "object");
    }
    return {};
}

// Fills config as it goes and returns at the first error, so after a failure config may be half
// filled and has to be dropped.
std::string decode(const Json& root, Config& config) {
    if (!root.is_object()) {
        return mismatch(root, "config", "object");
    }
    std::string error;
    const Json* event = nullptr;
    if (!(error = readObject(root, "event", "event", event)).empty()) return error;
    if (event != nullptr) {
        if (!(error = readText(*event, "node", "event.node", config.event.node)).empty()) return error;
        if (!(error = readByte(*event, "type", "event.type", config.event.type)).empty()) return error;
        if (!(error = readByte(*event, "code", "event.code", config.event.code)).empty()) return error;
    }
    const Json* led = nullptr;
    if (!(error = readObject(root, "led", "led", led)).empty()) return error;
    if (led != nullptr) {
        if (!(error = readText(*led, "success", "led.success", config.led.success)).empty()) return error;
        if (!(error = readText(*led, "failure", "led.failure", config.led.failure)).empty()) return error;
        if (!(error = readText(*led, "ssh", "led.ssh", config.led.ssh)).empty()) return error;
        if (!(error = readText(*led, "reset", "led.reset", config.led.reset)).empty()) return error;
    }
    if (const Json* actions = member(root, "actions")) {
        if (!actions->is_array()) {
            return mismatch(*actions, "actions", "array");
        }
        for (const Json& item : *actions) {
            Action action;
            // A null entry still adds a default, disabled action: the position in the array
            // decides which ActionIndex an action answers to, so skipping it would shift the ones
            // behind it.
            if (!item.is_null()) {
                if (!item.is_object()) {
                    return mismatch(item, "actions", "object");
                }
                if (!(error = readFlag(item, "enabled", "actions.enabled", action.enabled)).empty()) return error;
                if (!(error = readText(item, "cmd", "actions.cmd", action.cmd)).empty()) return error;
                if (!(error = readFlag(item, "reboot", "actions.reboot", action.reboot)).empty()) return error;
            }
            config.actions.push_back(std::move(action));
        }
    }
    return {};
}

}  // namespace

// An fs passed in is not owned and has to outlive this object.
SystemConfig::SystemConfig(std::string configPath, const IFileSystem* fs)
    : configPath_(std::move(configPath)), fs_(fs != nullptr ? *fs : realFileSystem) {}

std::string SystemConfig::readFile(std::string& content) const {
    std::string error;
    auto text = fs_.readFile(configPath_, error);
    if (!text) {
        return error;
    }
    content = std::move(*text);
    return {};
}

std::string SystemConfig::set(const std::string& content) {
    Json root;
    try {
        // Malformed text, an empty string included, makes parse throw; the handler turns that into
        // an error text like those of the other failures.
        root = Json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        return std::string("invalid JSON: ") + e.what();
    }
    // Decoding goes into a local object so that a failed set leaves the earlier config_ whole.
    Config decoded;
    std::string error = decode(root, decoded);
    if (error.empty()) {
        config_ = std::move(decoded);
    }
    return error;
}

std::string SystemConfig::validate() const {
    const Config& c = config_;
    if (c.event.type == 0) {
        return "event type must be set in the config file";
    }
    if (c.event.code == 0) {
        return "event code must be set in the config file";
    }
    if (c.event.node.empty()) {
        return "event node must be set in the config file";
    }
    for (const std::string* path : {&c.led.success, &c.led.failure, &c.led.ssh, &c.led.reset}) {
        if (path->empty()) {
            return "one or more led objects are missing in the config file";
        }
        const FileStatus status = fs_.status(*path);
        if (!status.ok) {
            return status.error;
        }
        if ((status.mode & S_IWUSR) == 0) {
            return fmt::format("LED file {} is not writeable for owner", *path);
        }
    }
    if (c.actions.size() != 3) {
        return "you need to define three actions in the config file";
    }
    for (const Action& action : c.actions) {
        if (!action.enabled) {
            continue;
        }
        if (action.cmd.empty()) {
            return "action command must be set in the config file";
        }
        if (action.cmd.front() == ' ') {
            // The line is split at every blank: the program would be the empty name.
            return fmt::format("action command {} begins with a blank: the program's path must come first",
                               veltra::text::quoted(action.cmd));
        }
        const std::string program = proc::splitCommandLine(action.cmd).front();
        const FileStatus status = fs_.status(program);
        if (!status.ok) {
            return status.error;
        }
        if (!S_ISREG(status.mode)) {
            // A directory has its execute bit too, and cannot be run.
            return fmt::format("action command {} is not a regular file", program);
        }
        if ((status.mode & S_IXUSR) == 0) {
            return fmt::format("action command {} is not executable", program);
        }
    }
    const FileStatus node = fs_.status(c.event.node);
    if (!node.ok) {
        return node.error;
    }
    if ((node.mode & S_IRUSR) == 0) {
        return fmt::format("event node {} is not readable for owner", c.event.node);
    }
    if (!S_ISCHR(node.mode)) {
        return fmt::format("event node {} is not a character device", c.event.node);
    }
    return {};
}

}  // namespace knob
