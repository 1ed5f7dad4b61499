/*
 * Fills the fields bound to a ConfigLoader from four sources, in falling rank: command line,
 * environment, JSON file, default. Bindings are added first; load then parses the flags, tries
 * each given value on its field and keeps it in flagValues_, and resolveAndDecode goes over all
 * bindings again to settle every field. flagValues_ matches bindings_ by index, so no binding may
 * be added between the two steps. A bad flag ends the process with status 2 and a number that is
 * no port with status 1, whatever its source; other bad values are collected and logged, and load
 * returns. When no file is found, load prepares a default one that DefaultConfigFile::write stores
 * later.
 */
#include "services/skeleton/Config.h"

#include "common/json/Members.h"
#include "common/text/Case.h"
#include "services/skeleton/JsonText.h"
#include "services/skeleton/Log.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace skeleton {

namespace {

using veltra::text::lower;
using veltra::text::upper;

// "a.b" gives "a" and "b". An empty key gives no parts at all, and a dot at the end adds none.
std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(key);
    while (std::getline(in, part, '.')) parts.push_back(part);
    return parts;
}

// The member of `object` named `name` in any case; the first in the file's order of keys.
const nlohmann::json* findMember(const nlohmann::json& object, const std::string& name) {
    const auto found = veltra::json::membersIgnoringCase(object, name);
    return found.empty() ? nullptr : found.front();
}

// Walks down one level for each part of the key. The result points into root, so it is good only
// as long as root is; null means that some part was not found.
const nlohmann::json* lookup(const nlohmann::json& root, const std::string& key) {
    const nlohmann::json* node = &root;
    for (const auto& part : splitKey(key)) {
        node = findMember(*node, part);
        if (node == nullptr) return nullptr;
    }
    return node;
}

// Takes the place of a secret flag's default in the help text, with a fixed length that tells
// nothing about the real one.
constexpr const char* kHiddenSecret = "********";

// One-line JSON, so texts appear in quotes. Arguments and variables may hold bytes that are not
// UTF-8, for which a plain dump throws; here they are replaced.
std::string describe(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How error lines name a flag: "-p, --port", or "--db-path" without a short form.
std::string flagLabel(const Flag& flag) {
    return flag.shortName ? std::string("-") + flag.shortName + ", --" + flag.name : "--" + flag.name;
}

// Does not return, so callers need no code after it. Usage goes to standard error, while the help
// that was asked for goes to standard output.
[[noreturn]] void failUsage(const std::string& message, const std::string& programPath, const std::string& usages) {
    std::cerr << message << "\n" << "Usage of " << programPath << ":\n" << usages << std::flush;
    std::exit(2);
}

// The exit statuses of the shared process frame, for the help text.
constexpr const char* kExitStatuses =
    "\nExit status: 0 after a clean stop (SIGINT or SIGTERM) and for --help; 1 when the\n"
    "program cannot start (a port outside 1-65535 or in use, a state or data path\n"
    "that cannot be used) or stops on a fault; 2 for an unknown flag or a flag value\n"
    "of the wrong type. The reason is the last line written.\n";

}  // namespace

namespace configdetail {

// Like the other converters here, returns nothing on success and the error text on failure, so a
// result that tests true means a fault. Numbers and booleans take their JSON spelling, such as 5
// or true, and null becomes the empty text.
std::optional<std::string> toText(const nlohmann::json& value, std::string& out) {
    if (value.is_string()) {
        out = value.get<std::string>();
    } else if (value.is_number() || value.is_boolean()) {
        out = describe(value);
    } else if (value.is_null()) {
        out.clear();
    } else {
        return "expected a text, got " + describe(value);
    }
    return std::nullopt;
}

// Accepts booleans, whole numbers and the twelve words listed, spelled exactly so: "yes", "tRUE"
// and 1.0 are refused.
std::optional<std::string> toBool(const nlohmann::json& value, bool& out) {
    if (value.is_boolean()) {
        out = value.get<bool>();
        return std::nullopt;
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // An unsigned value above the signed range changes here but cannot become zero, so the
        // comparison still holds.
        out = value.get<std::int64_t>() != 0;
        return std::nullopt;
    }
    if (value.is_string()) {
        static const std::map<std::string, bool> words = {
            {"1", true}, {"t", true}, {"T", true}, {"true", true}, {"TRUE", true}, {"True", true},
            {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
        auto it = words.find(value.get<std::string>());
        if (it != words.end()) {
            out = it->second;
            return std::nullopt;
        }
    }
    return "expected a boolean, got " + describe(value);
}

// Stores the number as signed or unsigned, depending on how it was read; checkPort asks which
// before it compares.
std::optional<std::string> toInteger(const nlohmann::json& value, std::int64_t min, std::uint64_t max,
                                     nlohmann::json& out) {
    auto inRange = [&](auto number) -> std::optional<std::string> {
        if constexpr (std::is_signed_v<decltype(number)>) {
            // A positive number is compared as unsigned, so max may exceed the signed range.
            // Without the test for more than 0, -1 would turn into 18446744073709551615 and be
            // judged against max.
            if (number < min || (number > 0 && static_cast<std::uint64_t>(number) > max)) {
                return "value " + std::to_string(number) + " out of range";
            }
        } else if (number > max) {
            return "value " + std::to_string(number) + " out of range";
        }
        out = number;
        return std::nullopt;
    };
    // Has to come before the signed case, because is_number_integer is also true for unsigned
    // values and one above the signed range would be read as negative.
    if (value.is_number_unsigned()) return inRange(value.get<std::uint64_t>());
    if (value.is_number_integer()) return inRange(value.get<std::int64_t>());
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Takes 8e3 as 8000 and refuses 8000.5. The bound keeps the cast inside 64 bits, beyond
        // which it is undefined; NaN fails the first comparison.
        if (std::trunc(d) == d && std::fabs(d) < 9.0e18) return inRange(static_cast<std::int64_t>(d));
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const char* begin = text.data();
        const char* end = begin + text.size();
        // std::from_chars does not know a plus sign, so "+5" is read from the 5 on.
        if (begin != end && *begin == '+') ++begin;
        if (begin != end && *begin == '-') {
            std::int64_t number = 0;
            auto [ptr, ec] = std::from_chars(begin, end, number);
            if (ec == std::errc() && ptr == end) return inRange(number);
        } else if (begin != end) {
            std::uint64_t number = 0;
            auto [ptr, ec] = std::from_chars(begin, end, number);
            // The number must use up the whole text: "80x" stops early, and digits beyond 64 bits
            // set ec. Both end in the error below.
            if (ec == std::errc() && ptr == end) return inRange(number);
        }
    }
    return "expected an integer, got " + describe(value);
}

std::optional<std::string> toDouble(const nlohmann::json& value, double& out) {
    if (value.is_number()) {
        out = value.get<double>();
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        // strtod sets errno on overflow but never clears it, so an old value would spoil the check
        // below.
        errno = 0;
        double d = std::strtod(text.c_str(), &end);
        // The empty text needs its own test, since there the end equals the start. "5 " is refused
        // for the blank left over, while " 5" passes because strtod skips leading blanks; "1e999"
        // fails by errno.
        if (!text.empty() && end == text.c_str() + text.size() && errno == 0) {
            out = d;
            return std::nullopt;
        }
    }
    return "expected a number, got " + describe(value);
}

// Takes a JSON list or a text with commas. The target is emptied first, so after an error its
// former content is gone.
std::optional<std::string> toList(const nlohmann::json& value, std::vector<std::string>& out) {
    out.clear();
    if (value.is_array()) {
        for (const auto& element : value) {
            std::string text;
            if (element.is_structured() || toText(element, text)) {
                return "expected a list of texts, got " + describe(value);
            }
            out.push_back(text);
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (text.empty()) return std::nullopt;
        std::string item;
        std::istringstream in(text);
        while (std::getline(in, item, ',')) out.push_back(item);
        // getline reports nothing after a last comma, so "a," would lose its empty second item; it
        // is added here.
        if (text.back() == ',') out.emplace_back();
        return std::nullopt;
    }
    return "expected a list of texts, got " + describe(value);
}

}  // namespace configdetail

// Sets only the path and the arguments. For whatever else is empty, load falls back to the process
// environment, the directory under /etc and the current directory.
ConfigSources ConfigSources::fromProcess(int argc, char** argv) {
    ConfigSources sources;
    sources.programPath = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) sources.args.emplace_back(argv[i]);
    return sources;
}

// The prefix is derived from the member programName_, because the parameter has been moved from by
// then. This needs programName_ to be declared before envPrefix_.
ConfigLoader::ConfigLoader(std::string programName, std::string envPrefix)
    : programName_(std::move(programName)), envPrefix_(envPrefix.empty() ? upper(programName_) : std::move(envPrefix)) {}

// Keys are held in lower case, which is also how they are written to a default file; reading a
// file ignores case.
void ConfigLoader::add(Binding binding) {
    binding.key = lower(binding.key);
    bindings_.push_back(std::move(binding));
}

// Marks the binding that bind has just added, and so relies on bind putting it at the end of the
// list.
ConfigLoader& ConfigLoader::bindPort(int& field, std::string key, int defaultValue, Flag flag) {
    bind(field, std::move(key), defaultValue, std::move(flag));
    bindings_.back().isPort = true;
    return *this;
}

// Returns if the value is a port or no number at all, and otherwise ends the process. It runs
// before assign, so the message about ports comes ahead of the general one about ranges.
void ConfigLoader::checkPort(const Binding& b, const nlohmann::json& value, const ConfigSources& sources) {
    nlohmann::json number;
    std::string shown;
    // The widest limits are given on purpose: every 64-bit number gets through, so that it can be
    // shown in the message. No result from toInteger means success.
    if (!configdetail::toInteger(value, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::uint64_t>::max(), number)) {
        // Subtracting 1 from an unsigned number checks both ends at once: 0 wraps to the largest
        // value and fails, 1 becomes 0 and 65535 becomes 65534, which pass, and 65536 becomes
        // 65535, which fails.
        if (number.is_number_unsigned() ? number.get<std::uint64_t>() - 1 < 65535
                                        : number.get<std::int64_t>() >= 1 && number.get<std::int64_t>() <= 65535) {
            return;
        }
        shown = describe(number);
    } else if (value.is_string() && !value.get<std::string>().empty() &&
               value.get<std::string>().find_first_not_of("+-0123456789") == std::string::npos) {
        shown = value.get<std::string>();  // digits beyond any integer
    } else {
        return;  // not a number at all: the type check reports it
    }
    // A binding without a flag is named by its key. The flag's name is used even if the value came
    // from the file or the environment.
    const std::string name = b.flag.name.empty() ? b.key : "--" + b.flag.name;
    std::cerr << sources.programPath << ": " << name << " " << shown
              << " is not a port: give a number from 1 to 65535" << std::endl;
    std::exit(1);
}

// Looks only for flags of this program, so a value such as "-5" is not mistaken for one. A flag
// counts in its bare forms and as "--name=value".
bool ConfigLoader::namesAFlag(const std::string& text) const {
    if (text == "-h" || text == "--help" || text.rfind("--help=", 0) == 0) return true;
    return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) {
        if (b.flag.name.empty()) return false;
        const std::string long_ = "--" + b.flag.name;
        return text == long_ || text.rfind(long_ + "=", 0) == 0 ||
               (b.flag.shortName && text == std::string("-") + b.flag.shortName);
    });
}

std::string ConfigLoader::flagUsages() const {
    struct Line {
        std::string name;
        std::string left;
        std::string right;
    };
    std::vector<Line> lines;
    lines.push_back({"help", "  -h, --help", "help"});
    for (const auto& b : bindings_) {
        if (b.flag.name.empty()) continue;
        Line line;
        line.name = b.flag.name;
        // Both beginnings are eight characters wide, so the long names line up with or without a
        // short form.
        line.left = b.flag.shortName ? std::string("  -") + b.flag.shortName + ", --" : "      --";
        line.left += b.flag.name;
        if (!b.isBool) line.left += " " + b.typeName;
        line.right = b.flag.usage;
        const auto& d = b.defaultValue;
        // A default that is empty, false or zero is not worth showing and is left out of the line.
        bool zero = d.is_null() || (d.is_string() && d.get<std::string>().empty()) || (d.is_boolean() && !d.get<bool>()) ||
                    (d.is_number() && d.get<double>() == 0) || (d.is_array() && d.empty());
        if (!zero) {
            std::string shown;
            if (b.flag.secret) shown = describe(kHiddenSecret);
            else if (d.is_string()) shown = describe(d);
            else if (d.is_array()) {
                shown = "[";
                for (std::size_t i = 0; i < d.size(); ++i) shown += (i ? "," : "") + d[i].get<std::string>();
                shown += "]";
            } else shown = describe(d);
            line.right += " (default " + shown + ")";
        }
        lines.push_back(std::move(line));
    }
    // Sorted by the bare name, which is why Line keeps it apart from left: that text starts with
    // the short form or with blanks.
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
    std::size_t width = 0;
    for (const auto& line : lines) width = std::max(width, line.left.size());
    std::string out;
    for (const auto& line : lines) {
        // The longest left part gets three blanks and shorter ones more, so the explanations start
        // in one column.
        out += line.left + std::string(width - line.left.size() + 3, ' ') + line.right + "\n";
    }
    return out;
}

void ConfigLoader::load(int argc, char** argv) {
    load(ConfigSources::fromProcess(argc, argv));
    // Has to follow the parsing, though by now the sources hold their own copies of the arguments.
    maskSecretArguments(argc, argv);
}

// The process's arguments are readable by every local user (ps, /proc/<pid>/cmdline):
// once parsed, the value of a secret flag is overwritten in place, as database servers
// do. It stays readable from the start until here, and its length stays visible.
void ConfigLoader::maskSecretArguments(int argc, char** argv) const {
    auto mask = [](char* value) { std::fill(value, value + std::strlen(value), '*'); };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // From here on everything is positional and no flag can occur.
        if (arg == "--") break;
        for (const auto& b : bindings_) {
            if (!b.flag.secret || b.flag.name.empty()) continue;
            const std::string longForm = "--" + b.flag.name;
            const std::string shortForm = b.flag.shortName ? std::string("-") + b.flag.shortName : std::string();
            if (arg == longForm || (!shortForm.empty() && arg == shortForm)) {
                // The value is the next argument. Moving i past it keeps the loop from reading the
                // value as a flag.
                if (i + 1 < argc) mask(argv[++i]);
            } else if (arg.rfind(longForm + "=", 0) == 0) {
                mask(argv[i] + longForm.size() + 1);
            } else if (!shortForm.empty() && arg.size() > 2 && arg.rfind(shortForm, 0) == 0) {
                mask(argv[i] + (arg[2] == '=' ? 3 : 2));  // -xVALUE and -x=VALUE
            } else {
                continue;
            }
            // Reached only when a flag matched; the remaining bindings need no look for this
            // argument.
            break;
        }
    }
}

// Does nothing if no default file was prepared. Failures are logged and not passed on, so the
// program can run without the file.
void DefaultConfigFile::write() const {
    if (empty()) return;
    log::info("Creating default config: {}", path_.string());
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) {
        log::with({log::err(ec.message())}).error("Can not create config dir");
    } else if (auto error = detail::createFileExclusively(path_, text_)) {
        log::with({log::err(*error)}).error("writing config file");
    }
}

// Expects flagValues_ to be filled for every binding. The file pointer is null when there is no
// usable file; errors gets one entry for each value that could not be decoded.
void ConfigLoader::resolveAndDecode(const ConfigSources& sources, const nlohmann::json* file,
                                    std::vector<std::string>& errors) {
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        auto& b = bindings_[i];
        std::optional<nlohmann::json> value = flagValues_[i];
        if (!value && !b.key.empty()) {
            std::string name = envPrefix_ + "_" + upper(b.key);
            std::optional<std::string> text;
            if (sources.environment) {
                // A lookup function given by the caller replaces the process environment entirely;
                // the two are never mixed.
                text = sources.environment(name);
            } else if (const char* raw = std::getenv(name.c_str())) {
                text = raw;
            }
            // An empty variable counts as unset.
            if (text && !text->empty()) value = nlohmann::json(*text);
        }
        // The file is asked last, and only if neither flag nor variable gave a value. A binding
        // without a key is skipped in both places.
        if (!value && file != nullptr && !b.key.empty()) {
            if (const auto* found = lookup(*file, b.key)) value = *found;
        }
        // The default goes in first, so a field that no source mentions has it, and nothing
        // remains from an earlier load or from trying the flags.
        b.assign(b.defaultValue);
        if (value && b.isPort) checkPort(b, *value, sources);
        if (value) {
            if (auto error = b.assign(*value)) {
                // The converters quote the refused value in their error, so for a secret that text
                // must not be passed on.
                errors.push_back("'" + b.key + "': " + (b.flag.secret ? "not a usable value (not shown)" : *error));
            }
        }
    }
}

void ConfigLoader::load(const ConfigSources& sources) {
    // One empty slot for each binding. A slot still empty after the parsing means that the flag
    // was not given and the lower sources decide.
    flagValues_.assign(bindings_.size(), std::nullopt);
    positional_.clear();

    // The command line.
    CLI::App app{programName_};
    // Called without arguments this removes the parser's own help flag. Help is then an ordinary
    // flag, answered only after the other flags have been checked: a bad port value beside --help
    // still ends in the error.
    app.set_help_flag();
    // Unknown arguments are collected instead of raising an error, so that the loop over
    // app.remaining() can word the message.
    app.allow_extras();
    bool help = false;
    app.add_flag("-h,--help", help);
    // The parser keeps references to these elements until it has run, so the vectors get their
    // full size here and must not grow.
    std::vector<std::string> texts(bindings_.size());
    std::vector<std::vector<std::string>> lists(bindings_.size());
    std::vector<CLI::Option*> options(bindings_.size(), nullptr);
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        const auto& b = bindings_[i];
        if (b.flag.name.empty()) continue;
        std::string names = "--" + b.flag.name;
        if (b.flag.shortName) names = std::string("-") + b.flag.shortName + "," + names;
        if (b.isBool) {
            // A bare flag stores "true", and "--name=false" stores "false"; both are then read
            // like any other boolean text.
            options[i] = app.add_flag(names + "{true}", texts[i]);
        } else if (b.isList) {
            // Without allow_extra_args(false) a list would go on taking the arguments after its
            // value. "--name a,b c" gives the list a and b and leaves c as positional.
            options[i] = app.add_option(names, lists[i])->delimiter(',')->allow_extra_args(false);
        } else {
            // Taken as plain text, so the binding's own conversion judges the type and the error
            // has one wording for all sources.
            options[i] = app.add_option(names, texts[i]);
        }
    }
    // "-p=8009" means "-p 8009", as the long forms allow "=" too; "--name="
    // is the empty value, given as its own argument so that the parser does
    // not take the next argument for it.
    std::vector<std::string> given;
    bool dashes = false;
    for (const auto& original : sources.args) {
        std::string arg = original;
        if (!dashes && arg == "--") dashes = true;
        if (!dashes && arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') arg.erase(2, 1);
        // Only a single "=" at the very end counts: "--name=a=" has the value "a=" and is left
        // alone.
        if (!dashes && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            given.push_back(arg.substr(0, arg.size() - 1));
            given.emplace_back();
            continue;
        }
        given.push_back(std::move(arg));
    }
    std::vector<std::string> args(given.rbegin(), given.rend());  // CLI11 takes them reversed
    try {
        app.parse(args);
    } catch (const CLI::ArgumentMismatch& e) {
        // A flag without its value, or one given twice: said in our words, naming the flag.
        std::string message = e.what();
        for (std::size_t i = 0; i < bindings_.size(); ++i) {
            const auto& b = bindings_[i];
            // The flag at fault is found by the start of the parser's message, "--name: ".
            if (options[i] == nullptr || message.rfind("--" + b.flag.name + ": ", 0) != 0) continue;
            const std::size_t times = options[i]->count();
            message = times > 1 ? "flag given " + std::to_string(times) + " times: \"" + flagLabel(b.flag) +
                                      "\"; give it once"
                                : "flag needs an argument: \"" + flagLabel(b.flag) + "\" (" + b.typeName + ")";
            break;
        }
        failUsage(message, sources.programPath, flagUsages());
    } catch (const CLI::ParseError& e) {
        failUsage(e.what(), sources.programPath, flagUsages());
    }
    bool afterDashes = false;
    // Only the first "--" is a separator; what follows it is positional even with a dash in front.
    // A lone "-" is positional as well.
    for (const auto& extra : app.remaining()) {
        if (!afterDashes && extra == "--") {
            afterDashes = true;
        } else if (!afterDashes && extra.size() > 1 && extra[0] == '-') {
            if (extra[1] == '-') {
                // Only the part before "=" is shown. Without one, find gives npos and the whole
                // argument is used.
                failUsage("unknown flag: " + extra.substr(0, extra.find('=')), sources.programPath, flagUsages());
            }
            failUsage(std::string("unknown shorthand flag: '") + extra[1] + "' in " + extra, sources.programPath,
                      flagUsages());
        } else {
            positional_.push_back(extra);
        }
    }
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        if (options[i] == nullptr || options[i]->count() == 0) continue;
        const auto& b = bindings_[i];
        // "--db-path --port 8010": the parser took the next flag for the value;
        // the flag's value was left out.
        if (!b.isBool && !b.isList && namesAFlag(texts[i])) {
            failUsage("flag needs an argument: \"" + flagLabel(b.flag) + "\" (" + b.typeName + ")",
                      sources.programPath, flagUsages());
        }
        // An empty text given for a list is the empty list.
        if (b.isList && lists[i] == std::vector<std::string>{""}) lists[i].clear();
        nlohmann::json value = b.isList ? nlohmann::json(lists[i]) : nlohmann::json(texts[i]);
        if (b.isPort) checkPort(b, value, sources);
        // Trying the value on the field checks it; the field is decoded again below.
        if (auto error = b.assign(value)) {
            const std::string shown = flagLabel(b.flag);
            failUsage(b.flag.secret ? "invalid argument for \"" + shown + "\" flag"
                                    : "invalid argument " + describe(value) + " for \"" + shown + "\" flag: " + *error,
                      sources.programPath, flagUsages());
        }
        // Kept as the original text or list, to be decoded again as the highest of the sources.
        flagValues_[i] = value;
    }
    if (help) {
        std::cout << programName_ << " usage:\n" << flagUsages() << kExitStatuses << std::flush;
        std::exit(0);
    }

    // The file.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
        if (sources.environment) return sources.environment(name);
        const char* raw = std::getenv(name.c_str());
        return raw ? std::optional<std::string>(raw) : std::nullopt;
    };
    std::filesystem::path systemDirectory =
        sources.systemDirectory.empty() ? std::filesystem::path("/etc/" + programName_ + "/") : sources.systemDirectory;
    std::optional<std::filesystem::path> homeDirectory;
    // With HOME unset or empty there is no home directory to search, and a default file would go
    // to the system directory.
    if (auto home = env("HOME"); home && !home->empty()) {
        homeDirectory = std::filesystem::path(*home) / ".config" / programName_ / "";
    }
    std::error_code ec;
    // If the current directory cannot be read, the path is empty and the file name alone is tried.
    std::filesystem::path workingDirectory =
        sources.workingDirectory.empty() ? std::filesystem::current_path(ec) : sources.workingDirectory;
    // The order is the rank: the first directory that has the file wins, and files are not merged.
    std::vector<std::filesystem::path> directories{systemDirectory};
    if (homeDirectory) directories.push_back(*homeDirectory);
    directories.push_back(workingDirectory);

    const std::string fileName = programName_ + ".json";
    filePath_.clear();
    defaultFile_ = {};
    std::optional<std::filesystem::path> found;
    for (const auto& directory : directories) {
        auto candidate = directory / fileName;
        // The variants with an error code do not throw; a path that cannot be examined counts as
        // not found.
        if (std::filesystem::exists(candidate, ec) && !std::filesystem::is_directory(candidate, ec)) {
            found = candidate;
            break;
        }
    }

    std::vector<std::string> errors;
    if (found) {
        filePath_ = *found;
        nlohmann::json content;
        std::optional<std::string> problem;
        FILE* in = std::fopen(found->c_str(), "rb");
        if (in == nullptr) {
            problem = "open " + found->string() + ": " + std::strerror(errno);
        } else {
            try {
                content = nlohmann::json::parse(in);
                if (!content.is_object()) problem = "the file does not hold a JSON object";
            } catch (const nlohmann::json::exception& e) {
                problem = e.what();
            }
            std::fclose(in);
        }
        // A file with a fault is left as it is: defaultFile_ stays empty here, so a later write
        // cannot touch it.
        if (problem) {
            // The flags, the environment and the defaults still apply.
            log::with({log::err(*problem)}).error("parsing config file");
            resolveAndDecode(sources, nullptr, errors);
        } else {
            log::info("Using config file: {}", found->string());
            resolveAndDecode(sources, &content, errors);
        }
    } else {
        log::info("Config file didn't exist");
        resolveAndDecode(sources, nullptr, errors);
        // A new file goes to the home directory if there is one and otherwise to the system
        // directory, never to the working directory.
        filePath_ = (homeDirectory ? *homeDirectory : systemDirectory) / fileName;
        nlohmann::json document = nlohmann::json::object();
        for (const auto& b : bindings_) {
            if (b.key.empty()) continue;  // set by its flag alone
            nlohmann::json* node = &document;
            // The operator creates missing levels, so the key "a.b" becomes an object "a" with a
            // member "b". No key may therefore be the beginning of another: "a" and "a.b" together
            // would throw, as a text or number has no members. The decoding above comes first
            // because current() is asked here, not defaultValue.
            for (const auto& part : splitKey(b.key)) node = &(*node)[part];
            *node = b.current();
        }
        // Only the path and text are stored; nothing reaches the disk before write is called.
        defaultFile_ = DefaultConfigFile(filePath_, detail::jsonText(document, 2) + "\n");
    }
    // All faults go into one log entry, such as "1 error(s) decoding: * 'key': expected a number".
    // The caller gets no error back.
    if (!errors.empty()) {
        std::string text = std::to_string(errors.size()) + " error(s) decoding:";
        for (const auto& e : errors) text += " * " + e;
        log::with({log::err(text)}).error("unable to decode into struct");
    }
}

}  // namespace skeleton
