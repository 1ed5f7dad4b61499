#pragma once

#include <string>
#include <string_view>

namespace veltra::text {

// ASCII case mapping: bytes outside A-Z / a-z stay as they are.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace veltra::text
