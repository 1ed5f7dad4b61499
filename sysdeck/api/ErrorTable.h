#pragma once

#include "common/apiserver/ErrorTable.h"

#include <cstdint>

namespace veltra::qevo {

using apiserver::ErrorDto;
using apiserver::ErrorEntry;

// The entry of an error code; codes outside the table give the
// "unrecognized error" entry (status 500). Entries live until the program ends.
const ErrorEntry& lookupError(std::int32_t code);

// An ErrorDto answer: status and message from the code's entry, the code as given.
http::Response createErrorResponse(std::int32_t code);

}  // namespace veltra::qevo
