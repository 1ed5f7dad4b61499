/*
 * Gives chipburn its reach to the co-processor by passing calls on to the hardware object it owns
 * and turning failures into a printed message and a return value. HAL_GPIO_Init opens the lines
 * that the setup, the in-use check and the two setters then work on, and HAL_SPI_Init opens the
 * bus for the transfers. The three kinds of transfer share one path, where a null pointer stands
 * for the direction that is not used, so the debug trace sits in one place.
 */
#include "chipburn/Spi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace chipburn {
namespace {

// Hex without leading zeros: the bytes 08 00 ff give "8 0 ff " after the label. The line is
// gathered first and goes out in one call.
void dump(const char* label, const std::uint8_t* bytes, std::uint16_t length) {
    std::string line = label;
    char text[8];
    for (std::uint16_t i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%x ", bytes[i]);
        line += text;
    }
    std::puts(line.c_str());
}

}  // namespace

hw::SpiSettings chipburnSpiSettings() {
    hw::SpiSettings settings;
    settings.mode = 0;
    settings.bitsPerWord = 8;
    settings.speedHz = 2'000'000;
    settings.pauseBefore = std::chrono::microseconds(200);
    settings.pauseAfter = std::chrono::microseconds(10);
    return settings;
}

CoprocessorAccess::CoprocessorAccess(std::unique_ptr<hw::ICoprocessorHardware> hardware, bool debug)
    : hardware_(std::move(hardware)), debug_(debug) {}

namespace {

// The step's message and the system's reason on one line.
bool failed(const char* message) {
    // Taken before anything else runs, because the flush and the print below may change errno.
    const int error = errno;
    std::string_view text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.remove_suffix(1);
    // Normal output is pushed out first, so the error follows it when both streams end in the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(text.size()), text.data(), std::strerror(error));
    return false;
}

}  // namespace

bool CoprocessorAccess::HAL_GPIO_Init() {
    using hw::Line;
    if (!hardware_->openChip(Line::Boot0)) return failed(hw::messages::kOpenBoot0Chip);
    if (!hardware_->getLine(Line::Boot0)) return failed(hw::messages::kGetBoot0Line);
    if (!hardware_->openChip(Line::Reset)) return failed(hw::messages::kOpenResetChip);
    if (!hardware_->getLine(Line::Reset)) return failed(hw::messages::kGetResetLine);
    return true;
}

int CoprocessorAccess::HAL_GPIO_Setup() {
    using hw::Line;
    const auto refused = [](const char* message) {
        // Read before reportError can change it. EIO stands in for an errno of 0, which the caller
        // would otherwise take for success.
        const int error = errno != 0 ? errno : EIO;
        hw::reportError(message);
        return error;
    };
    if (!hardware_->requestOutput(Line::Boot0, 0)) return refused(hw::messages::kRequestBoot0);
    // A level that cannot be set is reported but does not end the setup; a refused request does.
    if (!hardware_->setLine(Line::Boot0, 0)) hw::reportError(hw::messages::kInitBoot0);
    if (!hardware_->requestOutput(Line::Reset, 0)) return refused(hw::messages::kRequestReset);
    if (!hardware_->setLine(Line::Reset, 1)) hw::reportError(hw::messages::kInitReset);
    return 0;
}

bool CoprocessorAccess::HAL_CHECK_GPIO_USED() {
    // The reset line decides alone when it is taken.
    return hardware_->lineInUse(hw::Line::Reset) || hardware_->lineInUse(hw::Line::Boot0);
}

void CoprocessorAccess::HAL_STM_BOOT0_Set(std::uint8_t value) {
    if (!hardware_->setLine(hw::Line::Boot0, value)) hw::reportError(hw::messages::kSetBoot0);
}

void CoprocessorAccess::HAL_STM_RST_Set(std::uint8_t value) {
    if (!hardware_->setLine(hw::Line::Reset, value)) hw::reportError(hw::messages::kSetReset);
}

std::uint32_t CoprocessorAccess::HAL_SPI_Init() {
    switch (hardware_->openSpi()) {
    case hw::SpiOpenResult::Ok: return 0;
    case hw::SpiOpenResult::OpenFailed: failed(hw::messages::kOpenSpi); break;
    case hw::SpiOpenResult::ModeFailed: failed(hw::messages::kSpiMode); break;
    case hw::SpiOpenResult::BitsFailed: failed(hw::messages::kSpiBits); break;
    }
    return 1;
}

std::uint32_t CoprocessorAccess::transfer(const std::uint8_t* send, std::uint8_t* receive, std::uint16_t length) {
    const int result = hardware_->transfer(send, receive, length);
    // Traced after the transfer, because the receive buffer is filled only then.
    if (debug_) {
        if (send != nullptr) dump("Send: ", send, length);
        if (receive != nullptr) dump("Receive: ", receive, length);
    }
    // A result of -1 becomes 0xFFFFFFFF in this cast, which is kTransferFailed.
    return static_cast<std::uint32_t>(result);
}

std::uint32_t CoprocessorAccess::HAL_SPI_Transmit(const std::uint8_t* data, std::uint16_t length) {
    return transfer(data, nullptr, length);
}

std::uint32_t CoprocessorAccess::HAL_SPI_Receive(std::uint8_t* buffer, std::uint16_t length) {
    return transfer(nullptr, buffer, length);
}

std::uint32_t CoprocessorAccess::HAL_SPI_TransmitReceive(const std::uint8_t* send, std::uint8_t* receive,
                                                         std::uint16_t length) {
    return transfer(send, receive, length);
}

}  // namespace chipburn
