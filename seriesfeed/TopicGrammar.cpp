/*
 * Splits topics into their parts with two regular expressions and decodes URL escapes. The steps
 * are separate: a device name returned by the parser still carries its escapes, and the caller
 * chooses whether to decode it.
 */
#include "seriesfeed/TopicGrammar.h"

#include "seriesfeed/Log.h"

#include <re2/re2.h>

#include <memory>

namespace seriesfeed::services {

namespace {

// A device cannot contain a slash, only an escaped one. The kind ends at the first non-word
// character and the rest is ignored: "veltra/qevo/line-1/opcua/devices/pump%2F2/data/x" gives
// device "pump%2F2" and kind "data".
constexpr const char* kQevoPattern =
    R"(^veltra\/qevo\/([\w-]+)\/(\w+)\/devices\/([a-zA-Z0-9-_.~\%\s]+)\/(\w*)\/?.*$)";
// Unlike above, the source may also hold dots, tildes, percent signs and white space.
constexpr const char* kExternalPattern =
    R"(^veltra\/external\/([a-zA-Z0-9-_.~\%\s]+)\/(\w+)\/devices\/([a-zA-Z0-9-_.~\%\s]+)\/(\w*)\/?.*$)";

std::unique_ptr<RE2> compile(const char* pattern) {
    RE2::Options options;  // Perl-style classes (\w, \s), UTF-8, "." stops at a line feed
    options.set_log_errors(false);
    auto compiled = std::make_unique<RE2>(pattern, options);
    if (!compiled->ok()) {
        log::panic("{}", compiled->error());
    }
    return compiled;
}

struct Patterns {
    std::unique_ptr<RE2> qevo = compile(kQevoPattern);
    std::unique_ptr<RE2> external = compile(kExternalPattern);
};

const Patterns& patterns() {
    // Initialising a local static is thread-safe and a const RE2 may be matched from several
    // threads, so callers need no lock.
    static const Patterns compiled;
    return compiled;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<TopicInfo> parseTopic(std::string_view topic) {
    const re2::StringPiece input(topic.data(), topic.size());
    TopicInfo info;
    for (const RE2* pattern : {patterns().qevo.get(), patterns().external.get()}) {
        if (RE2::FullMatch(input, *pattern, &info.source, &info.protocol, &info.device, &info.kind)) {
            info.whole = std::string(topic);
            return info;
        }
    }
    return std::nullopt;
}

std::optional<std::string> queryUnescape(std::string_view text, std::string* error) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            // Digits beyond the end count as invalid, so "%4" fails instead of being read past the
            // text. For "%20" the values 2 and 0 give 2 * 16 + 0 = 32, a blank.
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                if (error) {
                    *error = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
                }
                return std::nullopt;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            // With the loop's own step this passes all three characters of the escape.
            i += 2;
        }
    }
    return out;
}

}  // namespace seriesfeed::services
