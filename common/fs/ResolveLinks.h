#pragma once

#include <filesystem>
#include <optional>

namespace fsutil {

// The file `path` stands for once every symbolic link in its last component
// is followed (up to 40 in a chain). An absolute link target is taken below
// `root`, a relative one from the link's directory, so a tree that stands for
// "/" resolves its links inside itself. Empty when the chain does not end.
std::optional<std::filesystem::path> resolveLinks(const std::filesystem::path& path,
                                                  const std::filesystem::path& root = "/");

}  // namespace fsutil
