/*
 * Moves flash contents between files and the co-processor through its bootloader, in chunks of at
 * most 255 bytes. The file side is settled first: an update from a file loads and size-checks the
 * image before erasing, and a read-out checks its destination before reading. Each chunk runs
 * through withRetries, which restarts the bootloader between attempts, and verification reads back
 * through the same readFlash as a read-out. The flows restart the bootloader only after a failed
 * chunk, so InitBootloader has to have succeeded before ReadMemory or UpdateFirmware is called.
 */
#include "chipburn/Flashing.h"

#include "common/fs/AtomicFile.h"
#include "common/text/QuotedText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        // Saved first, because close may overwrite errno before the message is built.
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
        // A signal interrupted the read before any data arrived, so the same read is simply
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return cannot("read", file, std::strerror(error));
        }
        if (got == 0) break;
        image.insert(image.end(), buffer, buffer + got);
        // Tested after each buffer, so an oversized file adds at most 4096 bytes past the limit:
        // 69632 bytes in memory, however large the file is. A file of exactly 65536 bytes passes
        // and ends at the next empty read.
        if (image.size() > kErasedLength) break;  // enough to refuse it
    }
    ::close(fd);
    if (image.size() > kErasedLength) {
        // Refused before anything is erased: the old firmware stays.
        std::fprintf(stderr, "%s holds more than %zu bytes, all the flash takes.\n", veltra::text::quoted(file).c_str(),
                     kErasedLength);
        return kInvalidLength;
    }
    return kOk;
}

int checkOutput(const std::string& file) {
    struct stat status {};
    // stat follows links, so a link to a directory is refused too. A path that does not exist
    // fails this test and the next one, and goes on to the directory check.
    if (::stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return cannot("write", file, std::strerror(EISDIR));
    }
    if (::stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // A device or a pipe would be replaced by a plain file: /dev/null must stay /dev/null.
        return cannot("write", file, "not a regular file");
    }
    std::filesystem::path directory = std::filesystem::path(file).parent_path();
    // A bare name such as "dump.bin" has an empty parent path, which stands for the current
    // directory.
    if (directory.empty()) directory = ".";
    // The read-out is written beside the target and renamed over it, which needs write and search
    // permission on the directory rather than on an existing file.
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return cannot("write", file, std::strerror(errno));
    }
    return kOk;
}

// Keeps references only: the Hal and the bootloader must outlive this object.
FlashTool::FlashTool(Hal& hal, Stm32Bootloader& bootloader, bool debug)
    : hal_(hal), bootloader_(bootloader), debug_(debug) {}

void FlashTool::debug(const char* text) const {
    if (debug_) std::puts(text);
}

// Pulses the reset line low, then gives the chip 100 ms to start. An STM32 chooses its boot source
// as it leaves reset, so BOOT0 must have its level before this call.
void FlashTool::ResetSTM() {
    debug("Resetting STM...");
    hal_.HAL_STM_RST_Set(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hal_.HAL_STM_RST_Set(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::uint8_t FlashTool::InitBootloader() {
    debug("Initializing SPI Device...");
    if (hal_.HAL_SPI_Init() != 0) {
        // The link is gone (a vanished device or simulator): the chunk's retries fail in turn.
        debug("Could not initialize Bootloader!");
        return 0;
    }
    debug("Seting Boot0...");
    hal_.HAL_STM_BOOT0_Set(1);
    ResetSTM();
    debug("Initialization finished. Should be in Bootloader mode now.");
    // BL_Init gives exactly 1 for one byte sent and acknowledged; other values carry error bits,
    // so a test for non-zero would accept failures.
    if (bootloader_.BL_Init() == 1) return 1;
    debug("Could not initialize Bootloader!");
    return 0;
}

// Runs the chunk until it succeeds or kChunkAttempts is used up: with 3 attempts, the bootloader
// is restarted at most twice, and not after the last failure. The chunk must be repeatable from
// its start, since an attempt may have failed halfway.
bool FlashTool::withRetries(Direction direction, std::uint32_t address, const std::function<bool()>& chunk) {
    const bool reading = direction == Direction::Read;
    for (int attempt = 1;; ++attempt) {
        if (chunk()) return true;
        if (attempt == kChunkAttempts) {
            std::fprintf(stderr, "%s memory at 0x%08X failed %d times; giving up.\n", reading ? "Reading" : "Writing",
                         address, kChunkAttempts);
            return false;
        }
        debug(reading ? "Error while reading memory! Try to recover..." : "Error while writing memory! Try to recover...");
        // The result is not needed here: if the restart failed, the next attempt at the chunk
        // fails as well and is counted.
        InitBootloader();
    }
}

bool FlashTool::readFlash(std::size_t length, std::vector<std::uint8_t>& out) {
    // Sized once up front, so that out.data() + offset stays valid for each chunk.
    out.assign(length, 0);
    std::size_t offset = 0;
    while (offset < length) {
        // kChunkSize is 255, so the cast to one byte loses nothing. A full 65536-byte read takes
        // 257 chunks of 255 bytes and a last one of 1 byte.
        const auto chunk = static_cast<std::uint8_t>(std::min(kChunkSize, length - offset));
        const std::uint32_t address = kFlashBase + static_cast<std::uint32_t>(offset);
        if (!withRetries(Direction::Read, address, [&] {
                return bootloader_.BL_ReadMemory_Command(address, chunk, out.data() + offset) == 1;
            })) {
            return false;
        }
        offset += chunk;
    }
    return true;
}

int FlashTool::ReadMemory(std::size_t length, const std::string& file) {
    if (const int status = checkOutput(file); status != kOk) {
        return status;
    }
    std::vector<std::uint8_t> data;
    if (!readFlash(length, data)) {
        std::fprintf(stderr, "Reading the flash failed; %s is left as it was.\n", veltra::text::quoted(file).c_str());
        return kReadFailed;
    }
    // A temporary file beside it, renamed over it: a failure never leaves half a read-out.
    // Through a link to the file it names: the link stays.
    std::error_code ec;
    // For a file that does not exist yet this is empty, and the path is then used as given.
    const std::filesystem::path resolved = std::filesystem::exists(file, ec) ? std::filesystem::canonical(file, ec) : "";
    std::string error;
    if (!fsutil::writeFileAtomically(
            resolved.empty() ? std::filesystem::path(file) : resolved,
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &error)) {
        return cannot("write", file, error.c_str());
    }
    if (debug_) std::printf("Read %zu bytes from memory to %s.\n", length, file.c_str());
    return kOk;
}

int FlashTool::UpdateFirmware(const std::string& file) {
    std::vector<std::uint8_t> image;
    if (const int status = loadImage(file, image); status != kOk) {
        return status;
    }
    return UpdateFirmware(image);
}

int FlashTool::UpdateFirmware(const std::vector<std::uint8_t>& image) {
    debug("Erasing Memory...");
    // The erase returns no status; the comparison at the end decides whether the update succeeded.
    bootloader_.BL_EraseMemory_Command(4, kEraseCodes);
    debug("Memory Erased!");
    debug("Writing data to memory...");
    std::size_t written = 0;
    while (written < image.size()) {
        const auto chunk = static_cast<std::uint8_t>(std::min(kChunkSize, image.size() - written));
        const std::uint32_t address = kFlashBase + static_cast<std::uint32_t>(written);
        if (!withRetries(Direction::Write, address, [&] {
                return bootloader_.BL_WriteMemory_Command(address, chunk, image.data() + written) == 1;
            })) {
            explainIncompleteFlash();
            return kWriteFailed;
        }
        written += chunk;
    }
    if (debug_) {
        std::printf("Written %zu bytes to memory!\n", written);
        std::printf("Read memory for comparision...");
        // The text has no newline, so without the flush it could stay buffered during the whole
        // read-back.
        std::fflush(stdout);
    }

    // The read-back stays in memory: nothing is left behind in a shared directory.
    std::vector<std::uint8_t> readBack;
    if (!readFlash(written, readBack)) {
        explainIncompleteFlash();
        // Reported as a failed write although a read failed: the flash has been rewritten and its
        // contents are unconfirmed.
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
