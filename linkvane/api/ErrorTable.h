#pragma once

#include "common/apiserver/ErrorTable.h"
#include "common/http/HttpTypes.h"

#include <cstdint>
#include <string>

namespace veltra::qevo {

using apiserver::ErrorEntry;

// The entry of an error code; codes outside the table give the
// "unrecognized error" entry (status 500). Entries live until the program ends.
const ErrorEntry& lookupError(std::int32_t code);

// An ErrorDto answer: status and message from the code's entry, the code as given.
http::Response createErrorResponse(std::int32_t code);
// The same with the caller's message in place of the table's.
http::Response createErrorResponseWithMessage(std::int32_t code, const std::string& message);

}  // namespace veltra::qevo
