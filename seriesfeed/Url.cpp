/*
 * Examines URLs by searching for separators, without validating them as a whole. Both public
 * functions first locate the authority, the stretch between "://" and the path, query or fragment;
 * a text without "://" has none, so it reports no port problem and comes back unchanged.
 */
#include "seriesfeed/Url.h"

#include <charconv>

namespace seriesfeed::utils {

namespace {

struct Authority {
    std::size_t begin = std::string::npos;  // after "://"
    std::size_t end = std::string::npos;    // the first "/", "?" or "#" after it, or the end
};

Authority authorityOf(const std::string& url) {
    Authority part;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return part;
    }
    part.begin = scheme + 3;
    part.end = url.find_first_of("/?#", part.begin);
    if (part.end == std::string::npos) {
        part.end = url.size();
    }
    return part;
}

}  // namespace

std::string portProblem(const std::string& url) {
    const Authority part = authorityOf(url);
    if (part.begin == std::string::npos) {
        return {};
    }
    std::string_view host(url.data() + part.begin, part.end - part.begin);
    // Cutting at the last "@" keeps a colon in the user part from being taken for the port's:
    // "user:pw@host:8086" leaves "host:8086".
    if (const auto at = host.rfind('@'); at != std::string_view::npos) {
        host.remove_prefix(at + 1);
    }
    // An IPv6 address in brackets holds colons of its own.
    const auto bracket = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return {};
    }
    const std::string_view digits = host.substr(colon + 1);
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must use up the whole text, so "80x" is refused, as is a value too large for the
    // type.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return "the port \"" + std::string(digits) + "\" is not a number";
    }
    if (port < 1 || port > 65535) {
        return "the port " + std::string(digits) + " is outside 1..65535";
    }
    return {};
}

std::string withoutPassword(const std::string& url) {
    const Authority part = authorityOf(url);
    if (part.begin == std::string::npos) {
        return url;
    }
    // Searching backwards from the authority's last character leaves out an "@" in the path.
    const auto at = url.rfind('@', part.end - 1);
    if (at == std::string::npos || at < part.begin) {
        return url;
    }
    const auto colon = url.find(':', part.begin);
    if (colon == std::string::npos || colon > at) {
        return url;
    }
    return url.substr(0, colon + 1) + "********" + url.substr(at);
}

}  // namespace seriesfeed::utils
