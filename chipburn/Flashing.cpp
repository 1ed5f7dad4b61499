#include "chipburn/Flashing.h"

#include "common/fs/WriteFile.h"
#include "common/text/QuotedText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

namespace chipburn {
namespace {

// Meant for failures after the erase, when the old firmware is already gone. Earlier failures must
// not print it, because the flash is then still intact.
void explainIncompleteFlash() {
    std::fputs(
        "The co-processor stays in its bootloader (BOOT0 high) and its flash is incomplete: run chipburn -w with the "
        "image again before starting linkvane.\n",
        stderr);
}

std::string hexAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

// Returns the exit status as well as printing, so a caller can report and leave in one statement.
int cannot(const char* what, const std::string& file, const char* why) {
    std::fprintf(stderr, "Can't %s %s: %s\n", what, veltra::text::quoted(file).c_str(), why);
    return kInvalidParameters;
}

}  // namespace

int loadImage(const std::string& file, std::vector<std::uint8_t>& image) {
    // Without waiting: a pipe would block the open until someone writes to it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return cannot("open", file, std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return cannot("read", file, std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return cannot("read", file, S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    image.clear();
    std::uint8_t buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return cannot("read", file, std::strerror(error));
        }
        if (got == 0) break;
        image.insert(image.end(), buffer, buffer + got);
        if (image.size() > kErasedLength) break;  // enough to refuse it
    }
    ::close(fd);
    if (image.empty()) {
        // Erasing for nothing would leave the co-processor without firmware.
        std::fprintf(stderr, "%s is empty: there is nothing to write, so nothing is erased.\n",
                     veltra::text::quoted(file).c_str());
        return kInvalidLength;
    }
    if (image.size() > kErasedLength) {
        // Refused before anything is erased: the old firmware stays.
        std::fprintf(stderr, "%s holds more than %zu bytes, all the flash takes.\n", veltra::text::quoted(file).c_str(),
                     kErasedLength);
        return kInvalidLength;
    }
    return kOk;
}

namespace {

// A link the kernel itself would not follow for us (fs.protected_symlinks): one
// in a sticky, world-writable directory such as /tmp, owned neither by us nor by
// the directory's owner. Following it here, by hand, would undo that protection.
bool plantedByAnotherUser(const std::filesystem::path& link, const struct stat& linkStatus) {
    struct stat directory {};
    const std::filesystem::path parent = link.has_parent_path() ? link.parent_path() : std::filesystem::path(".");
    if (::stat(parent.c_str(), &directory) != 0) return false;
    const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    return shared && linkStatus.st_uid != ::geteuid() && linkStatus.st_uid != directory.st_uid;
}

}  // namespace

int prepareOutput(const std::string& file, OutputFile& output) {
    if (file.empty()) {
        return cannot("write", file, "an empty name is no file");
    }
    // Every link is followed, a dangling one too: the read-out goes to the file the
    // link names, and the link stays. The chain is resolved once, here, so a link
    // planted while the flash is read cannot send the read-out elsewhere.
    std::filesystem::path target = file;
    for (int hop = 0;; ++hop) {
        struct stat entry {};
        if (::lstat(target.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) break;
        if (hop == 40) return cannot("write", file, std::strerror(ELOOP));
        if (plantedByAnotherUser(target, entry)) {
            return cannot("write", file,
                          ("it leads through the link " + veltra::text::quoted(target.string()) +
                           " of another user in a shared sticky directory, which is not followed")
                              .c_str());
        }
        std::error_code failed;
        const std::filesystem::path next = std::filesystem::read_symlink(target, failed);
        if (failed) return cannot("write", file, failed.message().c_str());
        target = (next.is_absolute() ? next : target.parent_path() / next).lexically_normal();
    }
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return cannot("write", file, std::strerror(EISDIR));
    }
    if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // A device or a pipe would be replaced by a plain file: /dev/null must stay /dev/null.
        return cannot("write", file, "not a regular file");
    }
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) directory = ".";
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return cannot("write", file, std::strerror(errno));
    }
    output = {file, target};
    return kOk;
}

int takeCoprocessor(CoprocessorAccess& coprocessor) {
    if (!coprocessor.HAL_GPIO_Init()) return kNoCoprocessor;
    // Before anything is set: taking the lines from under linkvane would stop its
    // co-processor, and a flow without them cannot reach the bootloader anyway.
    // The check asks first; the requests themselves settle a race with a program
    // that takes the lines in between.
    const bool held = coprocessor.HAL_CHECK_GPIO_USED();
    const int refused = held ? EBUSY : coprocessor.HAL_GPIO_Setup();
    if (refused != 0 && refused != EBUSY) return kNoCoprocessor;
    if (refused == EBUSY) {
        std::fputs("Device is busy!\n", stdout);
        std::fflush(stdout);
        std::fputs("The co-processor's GPIO lines are held by another program (linkvane while it runs): stop it "
                   "first. Nothing was sent to the co-processor.\n",
                   stderr);
        return kGpioBusy;
    }
    return kOk;
}

FlashTool::FlashTool(CoprocessorAccess& coprocessor, Stm32Bootloader& bootloader, bool debug)
    : coprocessor_(coprocessor), bootloader_(bootloader), debug_(debug) {
    bootloader_.onLongWait([this] {
        std::fprintf(stderr, "Waiting for the co-processor's bootloader to answer (%s); it is given %lld s...\n",
                     step_.c_str(), static_cast<long long>(bl::kAckPolls * bl::kAckPollPause.count() / 1000));
    });
}

void FlashTool::debug(const char* text) const {
    if (debug_) std::puts(text);
}

void FlashTool::ResetSTM() {
    debug("Resetting STM...");
    coprocessor_.HAL_STM_RST_Set(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    coprocessor_.HAL_STM_RST_Set(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::uint8_t FlashTool::InitBootloader() {
    debug("Initializing SPI Device...");
    if (coprocessor_.HAL_SPI_Init() != 0) {
        // The link is gone (a vanished device or simulator): the chunk's retries fail in turn.
        debug("Could not initialize Bootloader!");
        return 0;
    }
    debug("Seting Boot0...");
    coprocessor_.HAL_STM_BOOT0_Set(1);
    ResetSTM();
    debug("Initialization finished. Should be in Bootloader mode now.");
    const std::string step = step_;
    doing("its start after a reset with BOOT0 high");
    const bool answered = bootloader_.BL_Init() == 1;
    doing(step);
    if (answered) return 1;
    debug("Could not initialize Bootloader!");
    return 0;
}

bool FlashTool::startBootloader() {
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (InitBootloader() == 1) return true;
        std::fprintf(stderr, "The co-processor's bootloader did not answer its start (attempt %d of %d).\n", attempt,
                     kStartAttempts);
    }
    std::fputs("The co-processor does not answer in its bootloader (halted, or not wired to this bus?); nothing "
               "was erased, written or read.\n",
               stderr);
    return false;
}

bool FlashTool::withRetries(Direction direction, std::uint32_t address, const std::function<bool()>& chunk) {
    const bool reading = direction == Direction::Read;
    for (int attempt = 1;; ++attempt) {
        if (chunk()) return true;
        if (attempt == kChunkAttempts) {
            std::fprintf(stderr, "%s memory at %s failed %d times; giving up.\n", reading ? "Reading" : "Writing",
                         hexAddress(address).c_str(), kChunkAttempts);
            return false;
        }
        debug(reading ? "Error while reading memory! Try to recover..." : "Error while writing memory! Try to recover...");
        InitBootloader();
    }
}

bool FlashTool::readFlash(std::size_t length, std::vector<std::uint8_t>& out, ReadCheck check) {
    out.assign(length, 0);
    std::uint8_t again[kChunkSize];
    std::size_t offset = 0;
    while (offset < length) {
        const auto chunk = static_cast<std::uint8_t>(std::min(kChunkSize, length - offset));
        const std::uint32_t address = kFlashBase + static_cast<std::uint32_t>(offset);
        doing("reading at " + hexAddress(address));
        if (!withRetries(Direction::Read, address, [&] {
                return bootloader_.BL_ReadMemory_Command(address, chunk, out.data() + offset) == 1;
            })) {
            return false;
        }
        if (check == ReadCheck::Twice) {
            // Nothing in a read frame protects the data: a second read of the chunk
            // is what tells a bit lost on the bus.
            if (!withRetries(Direction::Read, address,
                             [&] { return bootloader_.BL_ReadMemory_Command(address, chunk, again) == 1; })) {
                return false;
            }
            const auto differs = std::mismatch(again, again + chunk, out.data() + offset);
            if (differs.first != again + chunk) {
                const std::size_t at = offset + static_cast<std::size_t>(differs.first - again);
                std::fprintf(stderr, "Two reads of the flash differ at byte %zu (%s): the read-out cannot be trusted.\n",
                             at, hexAddress(kFlashBase + static_cast<std::uint32_t>(at)).c_str());
                return false;
            }
        }
        offset += chunk;
    }
    return true;
}

int FlashTool::ReadMemory(std::size_t length, const std::string& file) {
    OutputFile output;
    if (const int status = prepareOutput(file, output); status != kOk) {
        return status;
    }
    return ReadMemory(length, output);
}

int FlashTool::ReadMemory(std::size_t length, const OutputFile& output) {
    std::vector<std::uint8_t> data;
    if (!readFlash(length, data, ReadCheck::Twice)) {
        std::fprintf(stderr, "Reading the flash failed; %s is left as it was.\n", veltra::text::quoted(output.name).c_str());
        return kReadFailed;
    }
    // A temporary file beside the target, renamed over it: a failure never leaves
    // half a read-out, and a link to the target stays a link.
    std::string error;
    if (!fsutil::writeFileAtomically(output.target,
                                     std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                     &error)) {
        return cannot("write", output.name, error.c_str());
    }
    if (debug_) std::printf("Read %zu bytes from memory to %s.\n", length, output.name.c_str());
    return kOk;
}

int FlashTool::UpdateFirmware(const std::string& file) {
    std::vector<std::uint8_t> image;
    if (const int status = loadImage(file, image); status != kOk) {
        return status;
    }
    return UpdateFirmware(image);
}

FlashTool::WritePass FlashTool::writeImage(const std::vector<std::uint8_t>& image) {
    std::size_t written = 0;
    while (written < image.size()) {
        const auto chunk = static_cast<std::uint8_t>(std::min(kChunkSize, image.size() - written));
        const std::uint32_t address = kFlashBase + static_cast<std::uint32_t>(written);
        doing("writing at " + hexAddress(address));
        WriteOutcome outcome = WriteOutcome::Written;
        // A refusal before the data went out changed nothing: the chunk is simply
        // sent again. One after it may have programmed cells, which only an erase
        // makes writable again: that ends the pass.
        const bool done = withRetries(Direction::Write, address, [&] {
            outcome = bootloader_.writeMemory(address, chunk, image.data() + written);
            return outcome != WriteOutcome::NothingWritten;
        });
        if (!done) return {WriteOutcome::NothingWritten, address};
        if (outcome == WriteOutcome::MayHaveWritten) return {outcome, address};
        written += chunk;
    }
    if (debug_) std::printf("Written %zu bytes to memory!\n", written);
    return {};
}

int FlashTool::UpdateFirmware(const std::vector<std::uint8_t>& image) {
    for (int pass = 1;; ++pass) {
        debug("Erasing Memory...");
        doing("erasing the flash");
        const bool erased = bootloader_.eraseMemory(4, kEraseCodes);
        WritePass result{WriteOutcome::MayHaveWritten, kFlashBase};
        if (erased) {
            debug("Memory Erased!");
            debug("Writing data to memory...");
            result = writeImage(image);
        }
        if (result.outcome == WriteOutcome::Written) break;
        if (result.outcome == WriteOutcome::NothingWritten) {
            explainIncompleteFlash();
            return kWriteFailed;
        }
        const std::string what = erased ? "Writing memory at " + hexAddress(result.address) +
                                              " was refused after its data went out"
                                        : std::string("The erase was not acknowledged");
        if (pass == kImagePasses) {
            std::fprintf(stderr, "%s, in each of %d passes; giving up.\n", what.c_str(), kImagePasses);
            explainIncompleteFlash();
            return kWriteFailed;
        }
        std::fprintf(stderr, "%s; the flash is erased and the image written again (pass %d of %d).\n", what.c_str(),
                     pass + 1, kImagePasses);
        debug(erased ? "Error while writing memory! Try to recover..." : "Error while erasing memory! Try to recover...");
        InitBootloader();
    }
    if (debug_) {
        std::printf("Read memory for comparision...");
        std::fflush(stdout);
    }

    // The read-back stays in memory: nothing is left behind in a shared directory.
    std::vector<std::uint8_t> readBack;
    if (!readFlash(image.size(), readBack, ReadCheck::Once)) {
        explainIncompleteFlash();
        return kWriteFailed;
    }
    debug("Comparing Results...");
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (image[i] != readBack[i]) {
            if (debug_) std::printf("Results are not equal! Byte: %zu\n", i);
            std::fprintf(stderr, "Verification failed at byte %zu.\n", i);
            explainIncompleteFlash();
            return kWriteFailed;
        }
    }
    debug("Results are equal. Flash process successfull!");
    return kOk;
}

}  // namespace chipburn
