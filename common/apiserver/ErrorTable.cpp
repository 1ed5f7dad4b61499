/*
 * Turns an error code into its table entry and into a JSON refusal.
 */
#include "common/apiserver/ErrorTable.h"

namespace apiserver {

const ErrorEntry& ErrorTable::lookup(std::int32_t code) const {
    // Static because lookup returns a reference, which must outlive the call.
    static const ErrorEntry unrecognized{500, "unrecognized error"};
    auto it = entries_.find(code);
    return it == entries_.end() ? unrecognized : it->second;
}

http::Response ErrorTable::response(std::int32_t code, const std::string& message) const {
    ErrorDto dto;
    dto.code = code;
    dto.message = message;
    return http::Response::json(lookup(code).status, http::toJson(dto));
}

}  // namespace apiserver
