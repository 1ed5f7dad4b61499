#pragma once

#include "common/text/QuotedText.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace knob {

// The daemon's one plain logger: every message is one line on standard error,
// prefixed with the local date and time ("2024/07/02 08:26:05 "). A message that
// already ends with a line feed gets no second one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where finished lines go (standard error by default); tests collect them.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);

// The daemon's messages show command lines quoted this way.
using veltra::text::quoted;

}  // namespace knob
