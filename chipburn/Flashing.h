#pragma once

// chipburn's flows: bringing the co-processor into its bootloader, reading its
// flash out, and rewriting and verifying it.

#include "chipburn/Spi.h"
#include "chipburn/Stm32Bootloader.h"

#include <cstdint>
#include <filesystem>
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
// The bootloader is started this often before the co-processor counts as unreachable.
inline constexpr int kStartAttempts = 3;
// An update whose write may have left cells programmed is erased and written
// again from the start; this many passes in all.
inline constexpr int kImagePasses = 3;

enum ExitCode : int {
    kOk = 0,
    kInvalidParameters = 255,  // also a file that cannot be read or written
    kWriteFailed = 10,
    kInvalidLength = 20,
    kGpioBusy = 30,
    kReadFailed = 40,    // the read-out did not complete or its two reads differ; the output file is as it was
    kNoCoprocessor = 50, // the GPIO lines or the SPI device cannot be opened, or the bootloader never answers
};

// The image of an update, read whole before the co-processor is touched: kOk, or
// kInvalidParameters for a file that cannot be read (missing, a directory, no
// permission) and kInvalidLength for one that is empty or larger than the flash,
// with a message.
int loadImage(const std::string& file, std::vector<std::uint8_t>& image);

// Where a read-out goes: the file named on the command line, and the file it
// stands for once its links are followed (a link stays a link, also one whose
// file does not exist yet).
struct OutputFile {
    std::string name;
    std::filesystem::path target;
};
// Whether `file` can take a read-out (a regular file or none yet, in a writable
// directory, not behind a link that the kernel would not follow either), before
// the co-processor is touched: kOk or kInvalidParameters with a message.
int prepareOutput(const std::string& file, OutputFile& output);

// Takes the co-processor's two lines for a flow. kGpioBusy with "Device is
// busy!" when another program (linkvane) holds one of them, before anything is
// set or sent; kNoCoprocessor when they cannot be opened.
int takeCoprocessor(CoprocessorAccess& coprocessor);

class FlashTool {
public:
    FlashTool(CoprocessorAccess& coprocessor, Stm32Bootloader& bootloader, bool debug);

    void ResetSTM();
    // 1 when the bootloader answered.
    std::uint8_t InitBootloader();
    // Brings the chip into its bootloader, a bounded number of times; false, with
    // a message, when it never answers.
    bool startBootloader();
    // Reads `length` bytes from the start of the flash, twice, into `file`, which
    // is replaced only once both reads are in hand and equal.
    int ReadMemory(std::size_t length, const std::string& file);
    int ReadMemory(std::size_t length, const OutputFile& output);
    // Erases, writes the image in `file` and reads it back for comparison.
    int UpdateFirmware(const std::string& file);
    int UpdateFirmware(const std::vector<std::uint8_t>& image);

private:
    enum class ReadCheck { Once, Twice };
    // Reads `length` bytes from the start of the flash; false once a chunk failed
    // every attempt or (read twice) its two reads differ.
    bool readFlash(std::size_t length, std::vector<std::uint8_t>& out, ReadCheck check);
    // One chunk, tried again after a fresh start of the bootloader, a bounded number of times.
    enum class Direction { Read, Write };
    bool withRetries(Direction direction, std::uint32_t address, const std::function<bool()>& chunk);
    // One pass of the write phase over erased sectors.
    struct WritePass {
        WriteOutcome outcome = WriteOutcome::Written;
        std::uint32_t address = 0;  // of the chunk that failed
    };
    WritePass writeImage(const std::vector<std::uint8_t>& image);
    void debug(const char* text) const;
    // What the tool waits for, named when the bootloader is slow to answer.
    void doing(std::string step) { step_ = std::move(step); }

    CoprocessorAccess& coprocessor_;
    Stm32Bootloader& bootloader_;
    bool debug_;
    std::string step_;
};

}  // namespace chipburn
