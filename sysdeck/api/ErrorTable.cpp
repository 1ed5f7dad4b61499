/*
 * Maps the service's numeric error codes to HTTP status and message through one table that both
 * public functions share. For example, createErrorResponse(1104) answers status 423 with "Action
 * locked" and the code 1104.
 */
#include "sysdeck/api/ErrorTable.h"

#include <map>

namespace veltra::qevo {

namespace {

const apiserver::ErrorTable& errorTable() {
    // Built once on first use, which C++ makes thread-safe for a local static, so references from
    // lookupError stay valid. The status can't be worked out from the code: 1103 gives 404 but
    // 1104 gives 423.
    static const apiserver::ErrorTable table({
        {1101, {500, "Internal server error"}},
        {1102, {500, "Internal communication error"}},
        {1104, {423, "Action locked"}},
        {1150, {403, "Permission denied"}},
        {1201, {400, "Parsing failed"}},
        {1202, {400, "Data value invalid"}},
        {1203, {400, "Data type invalid"}},
        {1204, {400, "Enumeration value unknown"}},
        {1205, {400, "Data value out of range"}},
        {1206, {400, "Data value out of bounds"}},
        {1207, {400, "Data set incomplete"}},
        {1208, {400, "Data set not applicable"}},
        {1209, {400, "Data set combination incompatible"}},
        {1210, {400, "Data set unexpected"}},
        {1301, {404, "Resource not found"}},
        {1103, {404, "Operation not supported"}},
        {1302, {405, "Method not allowed"}},
        {1305, {400, "Query parameter name invalid"}},
        {1306, {400, "Query parameter value invalid"}},
    });
    return table;
}

}  // namespace

const ErrorEntry& lookupError(std::int32_t code) { return errorTable().lookup(code); }

http::Response createErrorResponse(std::int32_t code) { return errorTable().response(code); }

}  // namespace veltra::qevo
