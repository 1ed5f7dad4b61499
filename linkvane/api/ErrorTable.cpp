/*
 * Maps the API's error codes to an HTTP status and a default message, and builds error answers
 * from them. The controllers choose only a code; the three public functions all go through one
 * shared table, so status and text are decided in a single place.
 */
#include "linkvane/api/ErrorTable.h"

#include <map>

namespace veltra::qevo {

namespace {

// The table is a local static: it is built on the first call, which C++ makes safe across threads,
// and it lives until the program ends. That is why lookupError can hand out references, and why
// the order in which source files are initialized doesn't matter.
const apiserver::ErrorTable& errorTable() {
    // The outer number is the API code, the inner one the HTTP status. They are independent, even
    // where they look alike: code 501 is answered with status 400, while code 105 has status 501.
    static const apiserver::ErrorTable table({
        {101, {500, "Internal server error"}},
        {102, {500, "Internal communication error"}},
        {103, {404, "Operation not supported"}},
        {104, {400, "Action locked by another client"}},
        {105, {501, "IODD feature not supported"}},
        {106, {501, "MQTT feature not supported"}},
        {150, {403, "Permission denied"}},
        {201, {400, "JSON parsing failed"}},
        {202, {400, "JSON data value invalid"}},
        {203, {400, "JSON data type invalid"}},
        {204, {400, "Enumeration value unknown"}},
        {205, {400, "JSON data value out of range"}},
        {206, {400, "JSON data value out of bounds"}},
        {207, {400, "deviceAlias is not unique"}},
        {208, {400, "POST request without content"}},
        {301, {404, "Resource not found"}},
        {302, {404, "masterNumber not found"}},
        {303, {404, "portNumber not found"}},
        {304, {404, "deviceAlias not found"}},
        {305, {400, "Query parameter name invalid"}},
        {306, {400, "Query parameter value invalid"}},
        {307, {400, "Port is not configured to IO-Link"}},
        {308, {404, "IO-Link Device is not accessible"}},
        {309, {404, "IO-Link parameter not found"}},
        {310, {404, "IO-Link parameter access not supported by device"}},
        {311, {400, "IO-Link parameter access error"}},
        {312, {404, "IO-Link parameter name is not unique"}},
        {401, {400, "Data storage mismatch"}},
        {501, {400, "I/Q is not configured as DIGITAL_OUTPUT"}},
        {502, {400, "C/Q is not configured as DIGITAL_OUTPUT"}},
        {503, {400, "IO-Link device has no output process data"}},
        {601, {400, "IODD (representation) is not available"}},
        {602, {500, "IODD upload failed: not enough memory"}},
        {603, {400, "IODD upload failed: IODD XML invalid"}},
        {604, {400, "IODD upload failed: CRC error"}},
        {605, {400, "IODD upload failed: parsing error"}},
        {606, {415, "IODD upload failed: Incorrect IODD Revision"}},
        {701, {400, "Data set incomplete"}},
        {702, {400, "Data set not applicable"}},
        {703, {400, "Data set combination incompatible"}},
        {10001, {400, "Error in script"}},
    });
    return table;
}

}  // namespace

const ErrorEntry& lookupError(std::int32_t code) { return errorTable().lookup(code); }

http::Response createErrorResponse(std::int32_t code) { return errorTable().response(code); }

// Only the text changes; the status still comes from the code's entry, so the caller can't pick
// one of its own.
http::Response createErrorResponseWithMessage(std::int32_t code, const std::string& message) {
    return errorTable().response(code, message);
}

}  // namespace veltra::qevo
