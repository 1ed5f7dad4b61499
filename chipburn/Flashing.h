#pragma once

// chipburn's flows: bringing the co-processor into its bootloader, reading its
// flash out, and rewriting and verifying it.

#include "chipburn/Spi.h"
#include "chipburn/Stm32Bootloader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace chipburn {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::size_t kChunkSize = 255;
inline constexpr std::size_t kReadOutLength = 65536;
// The four sectors the update erases: all the image may fill.
inline constexpr std::uint16_t kEraseCodes[4] = {0x0000, 0x0001, 0x0002, 0x0003};
inline constexpr std::size_t kErasedLength = 65536;
// A chunk is tried this often, the bootloader started anew before each retry.
inline constexpr int kChunkAttempts = 3;

enum ExitCode : int {
    kOk = 0,
    kInvalidParameters = 255,  // also a file that cannot be read or written
    kWriteFailed = 10,
    kInvalidLength = 20,
    kGpioBusy = 30,
    kReadFailed = 40,    // the read-out did not complete; the output file is as it was
    kNoCoprocessor = 50, // the GPIO lines or the SPI device cannot be opened
};

// The image of an update, read whole before the co-processor is touched: kOk, or
// kInvalidParameters for a file that cannot be read (missing, a directory, no
// permission) and kInvalidLength for one larger than the flash, with a message.
int loadImage(const std::string& file, std::vector<std::uint8_t>& image);
// Whether `file` can take a read-out (not a directory, in a writable directory),
// before the co-processor is touched: kOk or kInvalidParameters with a message.
int checkOutput(const std::string& file);

class FlashTool {
public:
    FlashTool(Hal& hal, Stm32Bootloader& bootloader, bool debug);

    void ResetSTM();
    // 1 when the bootloader answered.
    std::uint8_t InitBootloader();
    // Reads `length` bytes from the start of the flash into `file`, which is
    // replaced only once the whole read-out is in hand.
    int ReadMemory(std::size_t length, const std::string& file);
    // Erases, writes the image in `file` and reads it back for comparison.
    int UpdateFirmware(const std::string& file);
    int UpdateFirmware(const std::vector<std::uint8_t>& image);

private:
    // Reads `length` bytes from the start of the flash; false once a chunk failed
    // every attempt.
    bool readFlash(std::size_t length, std::vector<std::uint8_t>& out);
    // One chunk, tried again after a fresh start of the bootloader, a bounded number of times.
    enum class Direction { Read, Write };
    bool withRetries(Direction direction, std::uint32_t address, const std::function<bool()>& chunk);
    void debug(const char* text) const;

    Hal& hal_;
    Stm32Bootloader& bootloader_;
    bool debug_;
};

}  // namespace chipburn
