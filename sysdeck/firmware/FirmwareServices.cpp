#include "sysdeck/firmware/FirmwareServices.h"

#include "common/buildinfo/BuildInfo.h"
#include "sysdeck/settings/SystemRoot.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace veltra::qevo {

FirmwareServiceNoop::FirmwareServiceNoop() : FirmwareServiceNoop(std::make_shared<ServiceUtilities>()) {}

// Version and build date are taken once here, and getFirmwareInfo returns that copy from then on.
FirmwareServiceNoop::FirmwareServiceNoop(std::shared_ptr<IServiceUtilities> utilities)
    : utilities_(std::move(utilities)), info_{buildinfo::getVersion(), buildinfo::getBuildTimestamp()} {}

FirmwareInfo FirmwareServiceNoop::getFirmwareInfo() { return info_; }

std::string FirmwareServiceNoop::getUpdateFilePath() {
    return utilities_->joinPath("/tmp", "unsupported-dummy-update-bundle");
}

FirmwareInfo readFirmwareInfo(IServiceUtilities& utilities, const std::string& path, const char* versionKey) {
    FirmwareInfo info;
    std::error_code error;
    // An absent file returns empty fields without a log entry; one that exists but yields no text
    // is worth a warning.
    if (!utilities.exists(path, error)) {
        return info;
    }
    const std::string text = utilities.readFile(path);
    if (text.empty()) {
        spdlog::warn("getFirmwareInfo() - could not read: {}", path);
        return info;
    }
    try {
        const nlohmann::json document = nlohmann::json::parse(text);
        // The order matters for damaged files: a document with a version but no buildDate throws
        // on the next line and still returns the version. A value that is not a string throws as
        // well and ends in the same handler.
        info.version = document.at(versionKey).get<std::string>();
        info.buildDate = document.at("buildDate").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        spdlog::warn("getFirmwareInfo() - could not parse: {} ", path);
    }
    return info;
}

// Walks back from the final percent sign over the digits before it. For "Installing 37%" begin
// moves from index 13 to 11, giving the digits 37. A lone % or a sign without a digit before it
// gives no figure.
std::optional<int> PercentLines::figureOf(const std::string& line) const {
    if (line.size() < 2 || line.back() != '%') {
        return std::nullopt;
    }
    std::size_t begin = line.size() - 1;
    // The cast is needed because isdigit is undefined for negative char values, which bytes beyond
    // ASCII can be.
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) {
        --begin;
    }
    if (begin == line.size() - 1) {
        return std::nullopt;
    }
    // More digits than fit are more than 100 as well.
    const std::string digits = line.substr(begin, line.size() - 1 - begin);
    if (digits.size() > 3) {
        return 100;
    }
    // At most three digits get here, so stoi cannot overflow; 250 becomes 100.
    return std::clamp(std::stoi(digits), 0, 100);
}

// line_ keeps the unfinished line between calls. The chunks "at 3" and "7%\n" give nothing for the
// first call and 37 for the second. When a chunk completes several lines, the last figure wins.
std::optional<int> PercentLines::feed(std::string_view chunk) {
    std::optional<int> newest;
    for (char c : chunk) {
        if (c == '\n' || c == '\r') {
            if (auto figure = figureOf(line_)) {
                newest = figure;
            }
            line_.clear();
        } else if (line_.size() < 4096) {
            // Past 4096 characters the rest of a line is dropped, which bounds the memory an
            // endless line can take.
            line_.push_back(c);
        }
    }
    // A line still open counts once it ends with a figure: progress bars end
    // their figure with a carriage return only later.
    if (auto figure = figureOf(line_)) {
        newest = figure;
    }
    return newest;
}

namespace {

// The trailing blank belongs to it, as the command path follows directly in the format strings.
// With -n sudo fails at once instead of waiting for a password.
constexpr const char* kPrivileged = "sudo -n ";

}  // namespace

FirmwareServiceRauc::FirmwareServiceRauc() : FirmwareServiceRauc(std::make_shared<ServiceUtilities>()) {}

FirmwareServiceRauc::FirmwareServiceRauc(std::shared_ptr<IServiceUtilities> utilities)
    : utilities_(std::move(utilities)) {}

FirmwareInfo FirmwareServiceRauc::getFirmwareInfo() {
    return readFirmwareInfo(*utilities_, "/tmp/device.json", "firmwareRevision");
}

std::string FirmwareServiceRauc::getUpdateFilePath() {
    return utilities_->joinPath(kRaucUpdateDirectory, kRaucBundleFileName);
}

bool FirmwareServiceRauc::updateFileExists() {
    std::error_code error;
    return utilities_->exists(getUpdateFilePath(), error);
}

bool FirmwareServiceRauc::prepareUpload() {
    if (updateFileExists()) {
        // The bundle's real place: below the root, like every path we use.
        const std::string bundle = quoteForShell(SystemRoot::path(getUpdateFilePath()));
        const ProcessResult removed =
            utilities_->execProcess(fmt::format("{}/bin/rm -f {}", kPrivileged, bundle), "/", 10);
        if (removed.exitStatus != 0) {
            spdlog::warn("could not remove previous update file: {}", removed.error);
        }
    }
    if (!utilities_->createDirectory(kRaucUpdateDirectory)) {
        spdlog::error("could not create folder: {} for update-bundle", kRaucUpdateDirectory);
        return false;
    }
    return true;
}

bool FirmwareServiceRauc::installUpdate() {
    progress_.store(10);
    if (!updateFileExists()) {
        spdlog::warn("Update bundle file: {} does not exist", getUpdateFilePath());
        return false;
    }
    bool installed = false;
    for (int attempt = 1; attempt <= 5 && !installed; ++attempt) {
        const ProcessResult marked =
            utilities_->execProcess(fmt::format("{}/usr/bin/rauc status mark-bad booted", kPrivileged), "/", 10);
        installed = marked.exitStatus == 0;
        if (!installed) {
            spdlog::error("Install update failed: {}", marked.error);
        }
    }
    progress_.store(100);
    return installed;
}

FirmwareServiceMender::FirmwareServiceMender() : FirmwareServiceMender(std::make_shared<ServiceUtilities>()) {}

FirmwareServiceMender::FirmwareServiceMender(std::shared_ptr<IServiceUtilities> utilities)
    : utilities_(std::move(utilities)),
      updateFilePath_(kMenderUpdateDirectory + "/" + kMenderArtifactFileName),
      rollbackCommand_(fmt::format("{}/usr/bin/mender-update rollback", kPrivileged)) {}

FirmwareInfo FirmwareServiceMender::getFirmwareInfo() {
    return readFirmwareInfo(*utilities_, "/etc/ovi/product-info.json", "version");
}

bool FirmwareServiceMender::updateFileExists() {
    std::error_code error;
    return utilities_->exists(getUpdateFilePath(), error);
}

bool FirmwareServiceMender::prepareUpload() {
    if (updateFileExists()) {
        std::error_code error;
        // Removes the file directly, without the sudo command the RAUC service uses.
        if (!utilities_->remove(getUpdateFilePath(), error)) {
            spdlog::warn("could not remove previous update file: {}", error.message());
        }
    }
    if (!utilities_->createDirectory(kMenderUpdateDirectory)) {
        spdlog::error("could not create folder: {} for update-bundle", kMenderUpdateDirectory);
        return false;
    }
    return true;
}

bool FirmwareServiceMender::installUpdate() {
    progress_.store(0);
    if (!updateFileExists()) {
        spdlog::warn("Update bundle file: {} does not exist", getUpdateFilePath());
        return false;
    }
    PercentLines percentages;
    const std::string installCommand = fmt::format("{}/usr/bin/mender-update install {}", kPrivileged,
                                                   quoteForShell(SystemRoot::path(updateFilePath_)));
    const ProcessResult installed = utilities_->execProcessInGroup(
        installCommand, "/", kInstallTimeoutSeconds,
        [&](const std::string& chunk, std::string& collected) {
            if (auto figure = percentages.feed(chunk)) {
                progress_.store(*figure);
            }
            collected += chunk;
        },
        [this](pid_t group) {
            std::lock_guard lock(installerMutex_);
            installer_ = group;
        });
    {
        std::lock_guard lock(installerMutex_);
        installer_ = 0;
    }
    if (installed.exitStatus == 0) {
        progress_.store(100);
        return true;
    }
    spdlog::error("Installing mender update failed! ExitCode: {}", installed.exitStatus);
    spdlog::debug("Mender install stderr: {}", installed.error);
    spdlog::info("Attempting mender rollback...");
    const ProcessResult rolledBack = utilities_->execProcess(rollbackCommand_, "/", 10);
    if (rolledBack.exitStatus != 0) {
        spdlog::warn("Mender rollback failed! ExitCode: {}", rolledBack.exitStatus);
        spdlog::debug("Mender rollback stderr: {}", rolledBack.error);
    }
    progress_.store(100);
    return false;
}

// Returns 0 when the signal was sent, 1 when sending failed and 3 when no install is running. 0
// does not mean the installer has already ended; installUpdate returns once it has.
int FirmwareServiceMender::cancelInstall() {
    std::lock_guard lock(installerMutex_);
    const pid_t group = installer_;
    if (group == 0) {
        return 3;
    }
    // The whole group: the shell, sudo and the installer it started.
    if (utilities_->kill(-group, SIGTERM) == 0) {
        return 0;
    }
    if (errno == ESRCH) {
        // The install ended and was reaped just before it was cleared here:
        // nothing runs any more, as after the clearing.
        return 3;
    }
    spdlog::error("cancelInstall() for PID:{} failed: {}", group, std::strerror(errno));
    return 1;
}

bool FirmwareServiceMender::commitUpdate() {
    if (!updateFileExists()) {
        return true;
    }
    const ProcessResult committed =
        utilities_->execProcess(fmt::format("{}/usr/bin/mender-update commit", kPrivileged), "/", 600);
    if (committed.exitStatus != 0) {
        spdlog::error("Install update failed: {}", committed.error);
        return false;
    }
    spdlog::info("mender commit successful");
    std::error_code error;
    if (!utilities_->remove(getUpdateFilePath(), error)) {
        spdlog::error("could not remove: {}, error: {}", getUpdateFilePath(), error.message());
        return false;
    }
    spdlog::info("update-bundle: {} removed successfully", getUpdateFilePath());
    return true;
}

}  // namespace veltra::qevo
