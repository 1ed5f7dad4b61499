#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltra::text {

// `text` in double quotes with quotes, backslashes and control characters
// escaped, so a message shows a value exactly and on one line.
std::string quoted(std::string_view text);

// Appends `text` with its control characters escaped ("\n", "\r", "\t",
// "\xNN"; the C1 controls of UTF-8 as "\u0080".."\u009f") and everything
// else as it is: a value can then never start a line of its own or drive the
// terminal that shows the log.
void appendEscapedControls(std::string& out, std::string_view text);

// The most of a value or body taken from outside that a log line shows.
inline constexpr std::size_t kLoggedBytes = 1024;

// A text as long as a log line may show it: of a text longer than `limit`
// bytes the first `limit` (never half a UTF-8 character), then "… N bytes"
// with `wholeSize`; a shorter text as it is. Nothing is escaped (see forLog).
// `wholeSize` is the text's own size unless the text stands for something
// larger, such as a body shown with its secrets masked.
std::string cutForLog(std::string_view text, std::size_t limit, std::size_t wholeSize);
inline std::string cutForLog(std::string_view text, std::size_t limit = kLoggedBytes) {
    return cutForLog(text, limit, text.size());
}

// A value or body taken from outside as a log line may show it: cut as by
// cutForLog, and its control characters escaped.
std::string forLog(std::string_view text, std::size_t limit = kLoggedBytes);

}  // namespace veltra::text
