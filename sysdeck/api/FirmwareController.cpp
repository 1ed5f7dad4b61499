#include "sysdeck/api/FirmwareController.h"

#include "common/http/Binding.h"
#include "common/http/Multipart.h"
#include "sysdeck/api/ControllerSupport.h"
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/api/OsDetection.h"
#include "sysdeck/api/Routes.h"
#include "sysdeck/settings/SystemRoot.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace veltra::qevo {
namespace {

// These codes need a row in the table of ErrorTable.cpp; one without a row would be answered as an
// unrecognized error with status 500.
constexpr std::int32_t kInternalError = 1101;
constexpr std::int32_t kNotSupported = 1103;
constexpr std::int32_t kLocked = 1104;
constexpr std::int32_t kParsingFailed = 1201;
constexpr std::int32_t kNotFound = 1301;

constexpr const char* kStagingSuffix = ".upload";

// The upload is written beside the bundle under a temporary name and renamed
// into place only when it is whole and has exactly one part, so a refused, cut
// or failed upload never leaves an installable bundle (nor a stray file).
class StagedBundle {
public:
    explicit StagedBundle(const std::string& bundlePath)
        : target_(SystemRoot::path(bundlePath)), staging_(stagingPath(bundlePath)) {}
    ~StagedBundle() {
        closeFile();
        if (!committed_) ::unlink(staging_.c_str());
    }
    StagedBundle(const StagedBundle&) = delete;
    StagedBundle& operator=(const StagedBundle&) = delete;

    // The staging file of a bundle at `bundlePath`, as this machine names it.
    static std::string stagingPath(const std::string& bundlePath) {
        return SystemRoot::path(bundlePath) + kStagingSuffix;
    }

    // Every part's content goes to the one file, which starts anew with each
    // part. It is always a new file of our own: whatever stands in its place
    // (a file left by a killed upload, a link planted to make the upload
    // overwrite another file or make the bundle a link) is removed first, and
    // a link made between the two steps fails the upload instead of being
    // followed.
    void startPart() {
        closeFile();
        if (::unlink(staging_.c_str()) != 0 && errno != ENOENT) fail("unlink");
        fd_ = ::open(staging_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) fail("open");
    }
    void write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("write");
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void commit() {
        if (::fsync(fd_) != 0) fail("fsync");
        closeFile();
        if (::rename(staging_.c_str(), target_.c_str()) != 0) fail("rename");
        committed_ = true;
    }

private:
    void closeFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Marks the descriptor as closed, so the destructor doesn't close it a second time
            // after commit().
            fd_ = -1;
        }
    }
    // The log names the file; the answer names no path of this machine.
    [[noreturn]] void fail(const char* step) const {
        // The errno text is taken before the log call, which could change errno.
        const std::string reason = std::string(step) + ": " + std::strerror(errno);
        spdlog::error("Update bundle file {}: {}", staging_, reason);
        throw std::runtime_error("Could not store the update bundle: " + reason);
    }

    // Must stay declared before staging_, whose initializer reads it.
    std::string target_;
    std::string staging_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

std::shared_ptr<FirmwareController> FirmwareController::createForThisSystem() {
    std::shared_ptr<IFirmwareService> firmware = createFirmwareService();
    if (!firmware) {
        // Doesn't return, so the constructor below, which calls the back-end at once, never gets a
        // null pointer from here.
        endProcessForMissingBackend("No matching implementation for FirmwareUpdate found (rauc or mender)");
    }
    return std::make_shared<FirmwareController>(std::move(firmware));
}

FirmwareController::FirmwareController(std::shared_ptr<IFirmwareService> firmware) : firmware_(std::move(firmware)) {
    // An upload cut short by a kill leaves its staging file, as large as the
    // part that arrived; no upload runs yet, so whatever is there is a leftover.
    const std::string staging = StagedBundle::stagingPath(firmware_->getUpdateFilePath());
    if (::unlink(staging.c_str()) == 0) {
        spdlog::info("Removed the staging file {} of an upload that did not end", staging);
    }
    firmware_->commitUpdate();
}

void FirmwareController::addEndpoints(http::Router& router) {
    router.add("GET", routes::kFirmware, "getFirmwareArray", [this](http::Request&) { return getFirmwareArray(); });
    router.add("GET", routes::kFirmwareItem, "getFirmwareInfo", [this](http::Request& request) {
        return getFirmwareInfo(http::bind::pathString(request, "firmwareId"));
    });
    router.addStreaming(
        "POST", routes::kFirmwareUpload, "postFirmware",
        [this](http::Request& request) {
            http::bind::header(request, kRoleHeader);
            return postFirmware(request);
        },
        {.maxBodyBytes = kMaxUploadBytes});
    router.add("POST", routes::kFirmwareInstall, "installFirmware", [this](http::Request& request) {
        const std::string& id = http::bind::pathString(request, "firmwareId");
        return installFirmware(id, http::bind::header(request, kRoleHeader));
    }, http::kJsonBody);
    router.add("GET", routes::kFirmwareInstall, "getInstallFirmware", [this](http::Request& request) {
        return getInstallFirmware(http::bind::pathString(request, "firmwareId"));
    });
    router.add("POST", routes::kFirmwareCancel, "cancelInstallFirmware", [this](http::Request& request) {
        const std::string& id = http::bind::pathString(request, "firmwareId");
        return cancelInstallFirmware(id, http::bind::header(request, kRoleHeader));
    }, http::kJsonBody);
    router.add("GET", routes::kFirmwareUpdate, "getUpdate", [](http::Request& request) {
        http::bind::pathString(request, "firmwareId");
        return createErrorResponse(kNotSupported);
    });
    router.add("POST", routes::kFirmwareUpdate, "postUpdate", [](http::Request& request) {
        http::bind::header(request, kRoleHeader);
        return createErrorResponse(kNotSupported);
    }, http::kJsonBody);
}

http::Response FirmwareController::getFirmwareArray() {
    http::List<FirmwareDescriptionDto> list;
    list.push_back(FirmwareDescriptionDto{firmware_->getFirmwareId(), firmware_->getDescription()});
    return jsonAnswer(list);
}

http::Response FirmwareController::getFirmwareInfo(const std::string& firmwareId) {
    if (!isValidFirmwareId(firmwareId)) return createErrorResponse(kNotFound);
    const FirmwareInfo info = firmware_->getFirmwareInfo();
    // Placeholder back-ends return both strings empty, so on them this endpoint answers 1101 with
    // status 500.
    if (info.version.empty() || info.buildDate.empty()) return createErrorResponse(kInternalError);
    return jsonAnswer(FirmwareInfoDto{info.version, info.buildDate, false});
}

http::Response FirmwareController::postFirmware(http::Request& request) {
    // The role comes before the id check, so a caller without the role gets 1150 and doesn't learn
    // whether the id exists.
    if (auto refused = checkRole(*request.header(kRoleHeader), {kRoleAdmin})) return *refused;
    const auto variable = request.pathVariables.find("firmwareId");
    const std::string firmwareId = variable != request.pathVariables.end() ? variable->second : "";
    spdlog::info("passed firmwareId = {}", firmwareId);
    if (!isValidFirmwareId(firmwareId)) return createErrorResponse(kNotFound);
    // Declared before the staged bundle and so released after it: the staging file is renamed or
    // removed before another upload can open the same name.
    std::unique_lock lock(firmwareMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return createErrorResponse(kLocked);
    if (!firmware_->prepareUpload()) return createErrorResponse(kInternalError);
    const auto contentType = request.header("Content-Type");
    // Tests only the start of the value, since the boundary parameter follows it, as in
    // "multipart/form-data; boundary=x". The comparison is case-sensitive.
    if (!contentType || contentType->rfind("multipart/form-data", 0) != 0) return createErrorResponse(kParsingFailed);

    StagedBundle bundle(firmware_->getUpdateFilePath());
    http::MultipartReader form(request);
    std::size_t parts = 0;
    std::vector<char> buffer(1 << 16);
    while (form.nextPart()) {
        ++parts;
        bundle.startPart();
        // Up to 64 KiB at a time; a read of 0 bytes ends the part.
        while (std::size_t n = form.read(buffer.data(), buffer.size())) {
            bundle.write(buffer.data(), n);
        }
    }
    // Zero parts would leave commit() without an open file, and with two the staging file holds
    // just the second. Both return here, and the destructor cleans up.
    if (parts != 1) return createErrorResponse(kInternalError);
    bundle.commit();
    return jsonAnswer(FirmwareReturnDto{false, std::nullopt});
}

http::Response FirmwareController::installFirmware(const std::string& firmwareId, const std::string& role) {
    if (auto refused = checkRole(role, {kRoleAdmin})) return *refused;
    if (!isValidFirmwareId(firmwareId)) return createErrorResponse(kNotFound);
    std::unique_lock lock(firmwareMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return createErrorResponse(kLocked);
    // The bundle comes from an earlier upload request; without one the answer is 1301, the same as
    // for a wrong id.
    if (!firmware_->updateFileExists()) return createErrorResponse(kNotFound);
    if (!firmware_->installUpdate()) return createErrorResponse(kInternalError);
    return jsonAnswer(FirmwareReturnDto{true, std::nullopt});
}

http::Response FirmwareController::getInstallFirmware(const std::string& firmwareId) {
    if (!isValidFirmwareId(firmwareId)) return createErrorResponse(kNotFound);
    // Only progress is set; the reboot field stays null, the reverse of the upload and install
    // answers.
    return jsonAnswer(FirmwareReturnDto{std::nullopt, firmware_->getProgress()});
}

http::Response FirmwareController::cancelInstallFirmware(const std::string& firmwareId, const std::string& role) {
    if (auto refused = checkRole(role, {kRoleAdmin})) return *refused;
    if (!isValidFirmwareId(firmwareId)) return createErrorResponse(kNotFound);
    // The back-end's result numbers are mapped one by one: 2 gives 1103, 3 gives 1301 and 1 gives
    // 1101. Other values, 0 included, count as success and give an answer without content.
    switch (firmware_->cancelInstall()) {
    case 2: return createErrorResponse(kNotSupported);
    case 3: return createErrorResponse(kNotFound);
    case 1: return createErrorResponse(kInternalError);
    default: return http::Response::noContent();
    }
}

}  // namespace veltra::qevo
