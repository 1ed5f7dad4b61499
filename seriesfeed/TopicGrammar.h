#pragma once

// The topic tree the gateway's publishers write into:
//   veltra/qevo/<source>/<protocol>/devices/<device>/<kind>[/...]      (sources of this gateway)
//   veltra/external/<source>/<protocol>/devices/<device>/<kind>[/...]  (sources fed from outside)

#include <optional>
#include <string>
#include <string_view>

namespace seriesfeed::services {

struct TopicInfo {
    std::string whole;
    std::string source;
    std::string protocol;
    std::string device;
    std::string kind;

    bool operator==(const TopicInfo&) const = default;
};

// The two patterns are compiled on first use; a pattern that does not compile
// ends the program (it is a fault of the build, not of any input).
std::optional<TopicInfo> parseTopic(std::string_view topic);

// "%" and two hexadecimal digits become that byte, "+" a blank; nothing when an escape is malformed.
std::optional<std::string> queryUnescape(std::string_view text, std::string* error = nullptr);

}  // namespace seriesfeed::services
