#include "linkvane/api/ControllerSupport.h"

#include "linkvane/core/config/DeviceAlias.h"

#include <fmt/format.h>

#include <limits>

namespace veltra::qevo {

std::optional<std::pair<std::int32_t, std::int32_t>> aliasToPort(const std::string& alias) {
    std::uint32_t master = 0;
    std::uint32_t port = 0;
    if (!parseDeviceAlias(alias, master, port)) {
        return std::nullopt;
    }
    constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // Checked before the casts: 2147483648 fits the unsigned type but not the signed one.
    if (master > kMax || port > kMax) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<std::int32_t>(master), static_cast<std::int32_t>(port));
}


ValueFormat valueFormat(const http::Request& request) {
    auto format = request.queryValue("format");
    // A missing query means byteArray. Matching is exact, so "IODD" yields Invalid.
    if (!format || *format == "byteArray") {
        return ValueFormat::ByteArray;
    }
    return *format == "iodd" ? ValueFormat::Iodd : ValueFormat::Invalid;
}

}  // namespace veltra::qevo
