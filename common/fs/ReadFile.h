#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace fsutil {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Everything still to be read from the open descriptor `fd`, every byte as it
// stands (a NUL too): nothing when a read fails (`error`, when given, gets its
// errno) or when more than `limit` bytes arrive (`error` gets EFBIG). The
// descriptor stays open.
std::optional<std::string> readToEnd(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                     int* error = nullptr);

}  // namespace fsutil
