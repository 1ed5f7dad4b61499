#include "linkvane/core/config/FileUtils.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace veltra::qevo {

namespace fs = std::filesystem;
using nlohmann::json;

std::string dumpJsonText(const json& value) {
    // Without the replace handler, dump would throw on a string that is not valid UTF-8.
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

bool fileCannotBeCreated(const std::string& path) {
    const fs::path file(path);
    // A bare name such as "a.json" has no parent path and is looked up in the working directory.
    // The directory's permission counts, not the file's, since the write makes a new file there.
    const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::error_code error;
    return !fs::is_directory(directory, error) || ::access(directory.c_str(), W_OK) != 0;
}

namespace {

// The caller's failure texts differ only in what was being stored.
bool writeText(const std::string& path, const std::string& text, const char* storeFailure) {
    std::string reason;
    if (fsutil::writeFileAtomically(path, text, &reason)) {
        return true;
    }
    if (fileCannotBeCreated(path)) {
        spdlog::error("Could not create {}", path);
    } else {
        // storeFailure is not known at compile time, so fmt's format check needs fmt::runtime to
        // let it pass; the text must hold one {} for the path.
        spdlog::error(fmt::runtime(storeFailure), path);
    }
    spdlog::debug("{}", reason);
    return false;
}

}  // namespace

void removeInterruptedWrites(const std::string& directory, const std::function<bool(std::string_view name)>& isTarget) {
    for (const auto& path : fsutil::removeStaleTemporaryFiles(directory, isTarget)) {
        spdlog::info("removed {} left by an interrupted write", path.string());
    }
}

bool writeStringToFile(const std::string& path, const std::string& text) {
    try {
        return writeText(path, text, "Failed to store std::string to file {}");
    } catch (const std::exception&) {
        spdlog::error("Failed to store std::string to file {}", path);
        return false;
    }
}

bool writeJsonToFile(const std::string& path, const json& value) {
    if (value.is_null()) {
        spdlog::warn("Attempt to store an invalid json to file {}", path);
        return false;
    }
    try {
        return writeText(path, dumpJsonText(value), "Failed to store json to file {}");
    } catch (const std::exception&) {
        spdlog::error("Failed to store json to file {}", path);
        return false;
    }
}

bool readFileToString(const std::string& path, std::string& text) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        spdlog::warn("could not determine size of {}, error: {}", path, error.message());
        return false;
    }
    std::optional<std::string> read = fsutil::readWholeFile(path);
    if (!read) {
        spdlog::error("Could not read {}! Error: {}", path, std::strerror(errno));
        text.clear();
        return size == 0;
    }
    if (read->size() < size) {
        spdlog::error("could not read file {}", path);
        text.clear();
        return false;
    }
    text = std::move(*read);
    return true;
}

bool readJsonFile(const std::string& path, json& value) {
    try {
        std::ifstream in(path);
        if (!in.is_open()) {
            return false;
        }
        std::string joined;
        std::string line;
        while (std::getline(in, line)) {
            joined += line;
        }
        if (in.bad()) {
            return false;
        }
        if (joined.empty()) {
            return false;
        }
        try {
            value = json::parse(joined);
        } catch (const json::parse_error& error) {
            // The byte counts in the joined text: for "{", a line feed and "]" it is 2, though the
            // bracket is the third byte of the file.
            spdlog::error("json-parse error at byte {}", error.byte);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace veltra::qevo
