#pragma once

#include "common/http/HttpTypes.h"
#include "common/http/Json.h"

#include <cstdint>
#include <map>
#include <string>

namespace apiserver {

// The body of every refusal an endpoint body answers.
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

// A program's fixed error codes. Codes outside the table give the one shared
// "unrecognized error" entry (status 500); the answer keeps the code asked for.
class ErrorTable {
public:
    explicit ErrorTable(std::map<std::int32_t, ErrorEntry> entries) : entries_(std::move(entries)) {}

    const ErrorEntry& lookup(std::int32_t code) const;
    // An ErrorDto answer with the code's status and message.
    http::Response response(std::int32_t code) const { return response(code, lookup(code).message); }
    // The same with the caller's message in place of the table's.
    http::Response response(std::int32_t code, const std::string& message) const;

private:
    std::map<std::int32_t, ErrorEntry> entries_;
};

}  // namespace apiserver
