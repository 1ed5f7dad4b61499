#pragma once

#include <optional>
#include <string>

namespace skeleton {

// What an operation of the service programs returns: empty on success, else
// the error's text, which the operation that meets it logs or answers.
using Error = std::optional<std::string>;

}  // namespace skeleton
