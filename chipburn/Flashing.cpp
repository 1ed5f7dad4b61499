#include "chipburn/Flashing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace chipburn {
namespace {

void explainIncompleteFlash() {
    std::fputs(
        "The co-processor stays in its bootloader (BOOT0 high) and its flash is incomplete: run chipburn -w with the "
        "image again before starting linkvane.\n",
        stderr);
}

}  // namespace

FlashTool::FlashTool(Hal& hal, Stm32Bootloader& bootloader, bool debug)
    : hal_(hal), bootloader_(bootloader), debug_(debug) {}

void FlashTool::debug(const char* text) const {
    if (debug_) std::puts(text);
}

void FlashTool::ResetSTM() {
    debug("Resetting STM...");
    hal_.HAL_STM_RST_Set(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hal_.HAL_STM_RST_Set(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::uint8_t FlashTool::InitBootloader() {
    debug("Initializing SPI Device...");
    hal_.HAL_SPI_Init();
    debug("Seting Boot0...");
    hal_.HAL_STM_BOOT0_Set(1);
    ResetSTM();
    debug("Initialization finished. Should be in Bootloader mode now.");
    if (bootloader_.BL_Init() == 1) return 1;
    debug("Could not initialize Bootloader!");
    return 0;
}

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
        InitBootloader();
    }
}

bool FlashTool::readFlash(std::size_t length, std::vector<std::uint8_t>& out) {
    out.assign(length, 0);
    std::size_t offset = 0;
    while (offset < length) {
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
    std::ofstream output(file, std::ios::binary | std::ios::trunc);
    if (!output) {
        std::fprintf(stderr, "Can't open %s for writing: %s\n", file.c_str(), std::strerror(errno));
        return kInvalidParameters;
    }
    std::vector<std::uint8_t> data;
    if (!readFlash(length, data)) {
        return kWriteFailed;
    }
    output.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    output.close();
    if (!output) {
        std::fprintf(stderr, "Can't write %s: %s\n", file.c_str(), std::strerror(errno));
        return kInvalidParameters;
    }
    if (debug_) std::printf("Read %zu bytes from memory to %s.\n", length, file.c_str());
    return kOk;
}

int FlashTool::UpdateFirmware(const std::string& file) {
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "Can't open %s: %s\n", file.c_str(), std::strerror(errno));
        return kInvalidParameters;
    }
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (image.size() > kErasedLength) {
        // Refused before anything is erased: the old firmware stays.
        std::fprintf(stderr, "%s holds %zu bytes; the flash takes at most %zu.\n", file.c_str(), image.size(),
                     kErasedLength);
        return kInvalidLength;
    }

    debug("Erasing Memory...");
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
        std::fflush(stdout);
    }

    // The read-back stays in memory: nothing is left behind in a shared directory.
    std::vector<std::uint8_t> readBack;
    if (!readFlash(written, readBack)) {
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
