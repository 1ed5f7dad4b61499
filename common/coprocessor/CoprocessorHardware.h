#pragma once

// Access to the IO-Link master co-processor: its SPI bus and its two GPIO lines
// (BOOT0 selects the boot source at reset, RST holds it in reset while low).
// Two programs drive it with different SPI settings, so the settings are
// parameters. The back-end is the Linux devices, or a simulated co-processor
// reached over a Unix socket when IOL_COPROCESSOR_SIM names that socket.
//
// Operations report failure through their result and leave errno set; callers
// print their own message with reportError (the form of perror) and decide
// whether the failure ends the program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hw {

struct SpiSettings {
    std::string device = "/dev/spidev0.2";
    std::uint32_t mode = 0;
    std::uint8_t bitsPerWord = 8;
    std::uint32_t speedHz = 2'000'000;          // carried by every transfer, not set on the device
    // Quiet bus time before and after every transfer, kept as gaps between accesses (BusPacing).
    std::chrono::microseconds pauseBefore{200};
    std::chrono::microseconds pauseAfter{10};
};

enum class Line : std::uint8_t { Boot0 = 0, Reset = 1 };

struct GpioSettings {
    std::string boot0Chip = "gpiochip0";
    unsigned boot0Line = 1;
    std::string resetChip = "gpiochip4";
    unsigned resetLine = 3;
    std::string consumer = "IOL-LIB";
};

// The texts both programs print for a failing step.
namespace messages {
inline constexpr const char* kOpenBoot0Chip = "Can't open GPIO Chip for BOOT0.\n";
inline constexpr const char* kGetBoot0Line = "Can't get GPIO line for BOOT0.\n";
inline constexpr const char* kRequestBoot0 = "Can't set BOOT0 GPIO to output.\n";
inline constexpr const char* kInitBoot0 = "Can't set initial value to BOOT0 GPIO.\n";
inline constexpr const char* kOpenResetChip = "Can't open GPIO Chip for RST.\n";
inline constexpr const char* kGetResetLine = "Can't get GPIO line for RST.\n";
inline constexpr const char* kRequestReset = "Can't set RST GPIO to output.\n";
inline constexpr const char* kInitReset = "Can't set initial value to RST GPIO.\n";
inline constexpr const char* kSetBoot0 = "Can't set value of BOOT0 GPIO.\n";
inline constexpr const char* kSetReset = "Can't set value of RST GPIO.\n";
inline constexpr const char* kOpenSpi = "Can't open SPI device.\n";
inline constexpr const char* kSpiMode = "Can't set SPI mode.\n";
inline constexpr const char* kSpiBits = "Can't set bits per word to SPI device.\n";
}  // namespace messages

enum class SpiOpenResult { Ok, OpenFailed, ModeFailed, BitsFailed };

class ICoprocessorHardware {
public:
    virtual ~ICoprocessorHardware() = default;

    // Opens the line's chip by name; false when the chip cannot be opened.
    virtual bool openChip(Line line) = 0;
    // Takes the line from its open chip; false when it cannot.
    virtual bool getLine(Line line) = 0;
    // Requests the line as an output under the consumer label with an initial level.
    virtual bool requestOutput(Line line, int initialLevel) = 0;
    virtual bool setLine(Line line, int level) = 0;
    // Whether any consumer (this process included) holds the line.
    virtual bool lineInUse(Line line) = 0;

    // Opens (or re-opens) the SPI device and sets mode and word size.
    virtual SpiOpenResult openSpi() = 0;
    // One full-duplex transfer of `length` bytes that keeps the configured pauses to the
    // accesses around it (it returns without waiting out pauseAfter);
    // `out` or `in` may be null for one-directional transfers (zeros are sent when `out`
    // is null). Result: the driver's result, the number of bytes moved or -1.
    virtual int transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) = 0;

    // The same transfer in two halves, for a caller that waits anyway before it looks at
    // the answer: startTransfer hands `out` to the bus, finishTransfer fills `in` and gives
    // the result. Where the answer has arrived meanwhile, finishing costs no wake-up. Any
    // other access in between finishes the transfer first. Back-ends that cannot split a
    // transfer make the whole of it at the start.
    virtual void startTransfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
        startedResult_ = transfer(out, in, length);
    }
    virtual int finishTransfer() { return startedResult_; }

    virtual const SpiSettings& spiSettings() const = 0;

private:
    int startedResult_ = -1;
};

// The simulated back-end when IOL_COPROCESSOR_SIM is set and not empty, else the Linux one.
std::unique_ptr<ICoprocessorHardware> makeCoprocessorHardware(const SpiSettings& spi, const GpioSettings& gpio = {});

// Prints `message` (without its line feed) and, in brackets on the same line, the
// description of errno when it is set, then a line feed, to stderr.
void reportError(std::string_view message);

// The line a back-end prints once, before its caller's own message, when the co-processor
// cannot be reached at all: on a machine without the gateway's GPIO chips it names the
// simulator's variable, and with the variable set it names the socket that is missing or
// silent. errno is left as it was.
void reportMissingGpioChip(const std::string& chip);
void reportMissingSimulator(const std::string& socketPath);

// Name of the environment variable that selects the simulated co-processor.
inline constexpr const char* kSimSocketVariable = "IOL_COPROCESSOR_SIM";

}  // namespace hw
