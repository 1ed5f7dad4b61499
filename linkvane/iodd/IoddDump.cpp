/*
 * Turns a command line into a DumpRequest and a DumpRequest into JSON text. The IODD file is
 * parsed first; the output is then either the whole model or, when hex bytes were given, those
 * bytes decoded as process data against that model. Both steps signal failure by returning false,
 * with the reason in `error` unless the parser has logged it.
 */
#include "linkvane/iodd/IoddDump.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/IoddJson.h"
#include "linkvane/iodd/IoddParser.h"

namespace Iodd {

namespace {
// Separators are dropped before the digits are paired, so "0 10 2" reads as 0102, the bytes 1 and
// 2. `bytes` is appended to only once the whole text has passed, and stays as it was on false.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            continue;  // allow "01 02", "01:02" and "01-02" as well as "0102"
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

template <typename Json>
std::string valueText(const Json& j) {
    // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw while
    // dumping.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

bool parseDumpArguments(int argc, char** argv, DumpRequest& request, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--decode" || arg == "--condition") {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so a value starting with '-' is
            // not mistaken for an option.
            std::string value = argv[++i];
            if (arg == "--decode") {
                request.decodeHex = value;
                continue;
            }
            char* end = nullptr;
            // Base 0 lets the prefix choose the number system: 16, 0x10 and 020 all give 16.
            unsigned long condition = std::strtoul(value.c_str(), &end, 0);
            // An empty value leaves `end` on the terminator just as a good number does, hence its
            // own test. "12x" stops at the x, and "-1" wraps to a huge value above 255.
            if (value.empty() || *end != '\0' || condition > 255) {
                error = "--condition takes a number from 0 to 255";
                return false;
            }
            request.condition = static_cast<uint8_t>(condition);
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else if (request.file.empty()) {
            request.file = arg;
        } else {
            error = "only one FILE";
            return false;
        }
    }
    if (request.file.empty()) {
        error = "FILE missing";
        return false;
    }
    return true;
}

bool runDump(const DumpRequest& request, std::string& output, std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(request.file.c_str(), "rb"), &std::fclose);
    if (!file) {
        error = "cannot open " + request.file + ": " + std::strerror(errno);
        return false;
    }
    // A directory opens, and the parser would only see a document without any element.
    struct stat opened {};
    if (::fstat(::fileno(file.get()), &opened) == 0 && S_ISDIR(opened.st_mode)) {
        error = "cannot read " + request.file + ": Is a directory";
        return false;
    }
    std::optional<Iodd_t> iodd = parseIoddStream(file.get());
    if (!iodd) {
        return false;  // the parser logged its error line
    }
    if (!request.decodeHex) {
        output = valueText(toJson(*iodd));
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!parseHex(*request.decodeHex, bytes)) {
        error = "--decode takes the bytes as hex digits, two per byte";
        return false;
    }
    try {
        auto [units, values] = decodeProcessData(bytes.data(), bytes.size(), *iodd, request.condition);
        // Two pairs that each begin with a string make an object with those keys, not an array.
        output = valueText(nlohmann::json{{"units", units}, {"values", values}});
        return true;
    } catch (const IODDException& e) {
        error = e.what();
        return false;
    }
}

}  // namespace Iodd
