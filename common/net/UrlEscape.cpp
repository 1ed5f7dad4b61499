/*
 * Percent-encodes text through libcurl, turning its C-style result and null-on-failure into a
 * std::string and std::bad_alloc.
 */
#include "common/net/UrlEscape.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <new>

namespace netutil {

std::string urlEscape(std::string_view text) {
    // libcurl takes length 0 as a request to call strlen, which a string_view without a terminator
    // cannot support.
    if (text.empty()) {
        return {};
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();
    }
    const std::unique_ptr<char, void (*)(void*)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
    if (!escaped) {
        throw std::bad_alloc();
    }
    return escaped.get();
}

}  // namespace netutil
