/*
 * Wraps endpoint bodies so that the header or path value they declare is bound before they run,
 * and answers 1150 for a role outside the accepted list.
 */
#include "sysdeck/api/ControllerSupport.h"

#include "sysdeck/api/ErrorTable.h"

namespace veltra::qevo {

std::optional<http::Response> checkRole(const std::string& role, std::initializer_list<std::string_view> accepted) {
    // An empty list refuses every role.
    for (std::string_view candidate : accepted) {
        if (role == candidate) {
            return std::nullopt;
        }
    }
    return createErrorResponse(kPermissionDenied);
}

http::Handler withRole(RoleHandler body) {
    return [body = std::move(body)](http::Request& request) {
        return body(http::bind::header(request, kRoleHeader));
    };
}

http::Handler withPathAndQuery(std::string name, PathAndQueryHandler body) {
    return [name = std::move(name), body = std::move(body)](http::Request& request) {
        // The value belongs to this request; a body must copy what it keeps.
        const std::string& value = http::bind::pathString(request, name);
        return body(value, request.query);
    };
}

}  // namespace veltra::qevo
