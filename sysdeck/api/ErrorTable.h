#pragma once

#include "common/http/HttpTypes.h"
#include "common/http/Json.h"

#include <cstdint>
#include <string>

namespace veltra::qevo {

// The body of every refusal of an endpoint body.
struct ErrorDto {
    static constexpr std::string_view typeName = "ErrorDto";
    http::Nullable<std::int32_t> code;
    http::Nullable<std::string> message;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("code", self.code);
        visit("message", self.message);
    }
};

struct ErrorEntry {
    int status;
    std::string message;
};

// The entry of an error code; codes outside the table give the
// "unrecognized error" entry (status 500). Entries live until the program ends.
const ErrorEntry& lookupError(std::int32_t code);

// An ErrorDto answer: status and message from the code's entry, the code as given.
http::Response createErrorResponse(std::int32_t code);

}  // namespace veltra::qevo
