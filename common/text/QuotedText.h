#pragma once

#include <string>
#include <string_view>

namespace veltra::text {

// `text` in double quotes with quotes, backslashes and control characters
// escaped, so a message shows a value exactly and on one line.
std::string quoted(std::string_view text);

}  // namespace veltra::text
