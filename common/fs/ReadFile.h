#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fsutil {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace fsutil
