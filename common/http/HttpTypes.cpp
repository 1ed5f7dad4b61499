/*
 * Implements the lookups on a parsed request, the ordering behind its header map, and the status
 * texts of a response. Header lookup ignores case through CaseInsensitiveLess, while query names
 * must match exactly. An absent name gives an empty optional, which keeps it distinct from a value
 * that is present but empty.
 */
#include "common/http/HttpTypes.h"

#include <algorithm>
#include <cctype>

namespace http {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    // The unsigned char parameters matter: tolower is undefined for negative values, which a plain
    // char above 0x7F can be.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

std::optional<std::string> Request::header(std::string_view name) const {
    auto it = headers.find(name);
    if (it == headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
    // A multimap keeps equal keys in insertion order, so the element before the end of the range
    // is the last occurrence. For a=1&a=2 this gives 2. The empty range must be ruled out first,
    // or prev would step onto another name's entry.
    auto [first, last] = query.equal_range(std::string(name));
    if (first == last) {
        return std::nullopt;
    }
    return std::prev(last)->second;
}

Response Response::withBody(int status, std::string body, std::string contentType) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

}  // namespace http
