#pragma once

// Small pieces the endpoint bodies share.

#include "common/http/HttpTypes.h"
#include "common/http/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace veltra::qevo {

// A device alias as master and port number; empty when parseDeviceAlias
// refuses it or a number does not fit the signed 32 bits of the API.
std::optional<std::pair<std::int32_t, std::int32_t>> aliasToPort(const std::string& alias);

// The "format" query of the process-data and parameter endpoints.
enum class ValueFormat { ByteArray, Iodd, Invalid };
ValueFormat valueFormat(const http::Request& request);

template <class T>
http::Response jsonAnswer(const T& value) {
    return http::Response::json(200, http::toJson(value));
}

}  // namespace veltra::qevo
