/*
 * Looks up path variables and headers of a request and refuses with a 400 HttpError naming the
 * parameter. pathInt32 chains pathString and parseInt32, so a missing variable and a badly formed
 * one give different messages. parseInt32 reports failure by an empty result instead of throwing.
 */
#include "common/http/Binding.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace http::bind {

const std::string& pathString(const Request& request, std::string_view name) {
    auto it = request.pathVariables.find(name);
    if (it == request.pathVariables.end()) {
        throw HttpError(400, "Missing PATH parameter '" + std::string(name) + "'");
    }
    return it->second;
}

std::optional<std::int32_t> parseInt32(const std::string& text) {
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // An untouched end means no digits, and 12x stops at x. 2147483648 fits long long, so only the
    // range test refuses it.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t pathInt32(const Request& request, std::string_view name) {
    auto value = parseInt32(pathString(request, name));
    if (!value) {
        throw HttpError(400, "Invalid PATH parameter '" + std::string(name) + "'. Expected type is 'Int32'");
    }
    return *value;
}

std::string header(const Request& request, std::string_view name) {
    auto value = request.header(name);
    if (!value) {
        throw HttpError(400, "Missing HEADER parameter '" + std::string(name) + "'");
    }
    return *value;
}

}  // namespace http::bind
