#pragma once

// Typed binding of the declared parameters of an endpoint. Each function
// refuses a request it cannot bind by throwing HttpError with the framework's
// message; the server answers that in plain text and closes the connection,
// so the endpoint body never runs. Endpoints bind their parameters in
// declaration order, so the first refusal wins.

#include "common/http/HttpTypes.h"
#include "common/http/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http::bind {

// A whole signed 32-bit decimal number (leading blanks and one sign allowed); empty otherwise.
std::optional<std::int32_t> parseInt32(const std::string& text);

// The text of the path variable `name`.
const std::string& pathString(const Request& request, std::string_view name);

// The path variable `name` as a signed 32-bit decimal number: leading white
// space and one sign are accepted, the whole text must convert, and a value
// outside the 32-bit range is refused rather than wrapped.
std::int32_t pathInt32(const Request& request, std::string_view name);

// A declared request header.
std::string header(const Request& request, std::string_view name);

// The whole body read into Dto. A body that is not JSON of the DTO's shape is
// refused with 500 and the reader's message, the JSON literal null with 400.
template <class T>
T bodyDto(const Request& request, std::string_view name) {
    std::optional<T> value;
    try {
        value = fromJson<T>(request.body);
    } catch (const JsonReadError& e) {
        throw HttpError(500, e.what());
    }
    if (!value) {
        throw HttpError(400, "Missing valid body parameter '" + std::string(name) + "'");
    }
    return std::move(*value);
}

}  // namespace http::bind
