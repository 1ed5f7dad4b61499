#pragma once

// The format of sysdeck's log: spdlog's usual line, with the control
// characters of every message escaped ("\n", "\x1b", ...) and the message cut
// after kLoggedMessageBytes. Messages carry values from requests (host names,
// zones, times, addresses, DNS entries, interface and component names) and
// command output; escaped and bounded in this one place, none of them can
// start a line of its own, drive a terminal or flood the log, whichever call
// logs it.

#include "common/text/QuotedText.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace veltra::qevo {

// Gives the default logger (and the ones made after it) the escaping format.
void useEscapingLogFormat();

// The longest message of a log line: as much of a value from a request as
// any log shows (text::kLoggedBytes), and room for the message's own words.
inline constexpr std::size_t kLoggedMessageBytes = text::kLoggedBytes + 256;

}  // namespace veltra::qevo
