#pragma once

#include <string>
#include <string_view>

namespace veltra::text {

// `text` without white space (" \t\n\v\f\r") at either end.
std::string trimmed(std::string_view text);

}  // namespace veltra::text
