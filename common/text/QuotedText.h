#pragma once

#include <string>
#include <string_view>

namespace veltra::text {

// `text` in double quotes with quotes, backslashes and control characters
// escaped, so a message shows a value exactly and on one line.
std::string quoted(std::string_view text);

// Appends `text` with its control characters escaped ("\n", "\r", "\t",
// "\xNN") and everything else as it is: a value can then never start a line
// of its own.
void appendEscapedControls(std::string& out, std::string_view text);

}  // namespace veltra::text
