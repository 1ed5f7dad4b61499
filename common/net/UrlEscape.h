#pragma once

#include <string>
#include <string_view>

namespace netutil {

// `text` for a URL path segment or query value: every byte but the unreserved
// A-Z a-z 0-9 "-" "." "_" "~" as %XX (libcurl's escaping).
std::string urlEscape(std::string_view text);

}  // namespace netutil
