#pragma once

// Small pieces the skeleton's JSON writers share.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace skeleton::detail {

// `value` as JSON text (`indent` < 0: compact) with <, > and & written as
// \u003c, \u003e and \u0026, so a value never reads as markup where it is shown.
std::string jsonText(const nlohmann::json& value, int indent = -1);

// Writes `content` as a new file of mode 0600, all or nothing, never over an
// existing file. The error text when it cannot.
std::optional<std::string> createFileExclusively(const std::filesystem::path& path, const std::string& content);

}  // namespace skeleton::detail
