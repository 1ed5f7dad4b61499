#pragma once

// The request conventions every sysdeck endpoint follows. Declared parameters
// are bound before the body runs, the body before the header, so an
// unreadable body is refused even when the header is missing; a refusal here
// is the framework's plain-text answer, never an ErrorDto. The body itself
// then checks the role and logs the received DTO.

#include "common/http/Binding.h"
#include "common/http/Json.h"
#include "common/http/Router.h"
#include "common/text/QuotedText.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::qevo {

inline constexpr std::string_view kRoleHeader = "X-ROLE";
inline constexpr std::string_view kRoleAdmin = "ADMIN";
inline constexpr std::string_view kRoleExpert = "EXPERT";
inline constexpr std::int32_t kPermissionDenied = 1150;

// The role check, first step of every body that takes the header: the value
// must equal one of `accepted` exactly (case-sensitive). Otherwise the 1150
// answer, and the body must do nothing else.
std::optional<http::Response> checkRole(const std::string& role, std::initializer_list<std::string_view> accepted);

// Second step of a body that takes a DTO: `format` with "{}" replaced by the
// DTO as JSON with its null fields written, at info level; a long one only
// up to its first KiB (a body of megabytes would flood the log).
template <class Dto>
void logRequestDto(fmt::format_string<std::string> format, const Dto& dto) {
    spdlog::info(format, text::cutForLog(http::toJsonWithNulls(dto)));
}

template <class Dto>
using BodyAndRoleHandler = std::function<http::Response(Dto dto, const std::string& role)>;
using RoleHandler = std::function<http::Response(const std::string& role)>;
using PathAndQueryHandler =
    std::function<http::Response(const std::string& value, const std::multimap<std::string, std::string>& query)>;

// An endpoint declaring a body named `bodyName` and the X-ROLE header.
template <class Dto>
http::Handler withBodyAndRole(std::string bodyName, BodyAndRoleHandler<Dto> body) {
    return [bodyName = std::move(bodyName), body = std::move(body)](http::Request& request) {
        Dto dto = http::bind::bodyDto<Dto>(request, bodyName);
        std::string role = http::bind::header(request, kRoleHeader);
        return body(std::move(dto), role);
    };
}

// An endpoint declaring only the X-ROLE header.
http::Handler withRole(RoleHandler body);

// An endpoint declaring the path variable `name`; the body also gets the whole query.
http::Handler withPathAndQuery(std::string name, PathAndQueryHandler body);

template <class T>
http::Response jsonAnswer(const T& value) {
    return http::Response::json(200, http::toJson(value));
}

}  // namespace veltra::qevo
