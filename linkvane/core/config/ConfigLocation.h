#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltra::qevo {

// Thrown when the configuration directory cannot be found; start-up cannot go on then.
class ConfigLocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// main hands over argv[0] before anything asks for the application name.
void setInvocationName(std::string_view invocationPath);

// The last path component of the invocation name; empty when none was set or
// the path ends in "/".
std::string getAppName();

// $HOME; throws ConfigLocationError "Could not determine HOME directory" when unset.
std::filesystem::path getHomeDirectory();

// True when the path exists, is a directory and may be read and written by this process.
bool isUsableDirectory(const std::filesystem::path& path);

// /var/lib/<app> when that directory already exists and is usable, otherwise
// $HOME/.config/<app>, created with its parents. Throws ConfigLocationError
// ("Could not determine app-name", "Could not determine HOME directory") or
// std::filesystem::filesystem_error when the directory cannot be created.
std::filesystem::path getConfigLocation();

// Makes getConfigLocation answer `directory` (created when missing) instead of
// searching; tests use it to keep every file of a case in its own temporary
// directory. std::nullopt restores the search.
void overrideConfigLocation(std::optional<std::filesystem::path> directory);

}  // namespace veltra::qevo
