#pragma once

// The STM32 system-memory bootloader over SPI: start byte, command frames with
// a complement byte, address and data frames with an XOR checksum, and the
// acknowledge procedure after every frame.

#include "chipburn/Spi.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace chipburn {

namespace bl {
inline constexpr std::uint8_t kStartOfFrame = 0x5A;
inline constexpr std::uint8_t kAck = 0x79;
inline constexpr std::uint8_t kNack = 0x1F;
inline constexpr std::uint8_t kDummy = 0x00;
inline constexpr int kAckPolls = 1000;
inline constexpr std::chrono::milliseconds kAckPollPause{5};
// After this many unanswered polls (a second) a wait is worth telling the user about.
inline constexpr int kPollsBeforeNotice = 200;
}  // namespace bl

// How a write ended. Once the data frame has gone out, a refusal or silence does not
// tell whether the chip programmed the cells: they may hold the data, part of it, or
// nothing, so writing them again needs an erase first.
enum class WriteOutcome {
    Written,
    NothingWritten,  // the command or the address was refused: the data never left
    MayHaveWritten,  // the data went out and was not acknowledged
};

class Stm32Bootloader {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    explicit Stm32Bootloader(ISpiBus& bus, Sleep sleep = {});

    // Exactly 1 when the bootloader answered the start byte with ACK.
    std::uint32_t BL_Init();

    // 1 success, 0 failure. `count` is 1 to 255.
    std::uint8_t BL_ReadMemory_Command(std::uint32_t address, std::uint8_t count, std::uint8_t* buffer);
    std::uint8_t BL_WriteMemory_Command(std::uint32_t address, std::uint8_t count, const std::uint8_t* data);
    // The same write, telling whether a failed one may have programmed cells.
    WriteOutcome writeMemory(std::uint32_t address, std::uint8_t count, const std::uint8_t* data);
    // Extended erase of `count` sector codes (at most 12 are sent), or a special
    // erase for counts of 0xFFF0 and more (0xFFFF: mass erase).
    void BL_EraseMemory_Command(std::uint16_t count, const std::uint16_t* codes);
    // The same erase, ended at the first refused frame; true when the bootloader
    // acknowledged every frame of it.
    bool eraseMemory(std::uint16_t count, const std::uint16_t* codes);

    void BL_Get_Command(std::uint8_t* buffer);
    std::uint8_t BL_GetVersion_Command();
    std::uint16_t BL_GetID_Command();
    void BL_Go_Command(std::uint32_t address);
    void BL_WriteProtect_Command(std::uint8_t count, const std::uint8_t* codes);
    void BL_WriteUnprotect_Command();
    void BL_ReadoutProtect_Command();
    void BL_ReadoutUnprotect_Command();

    static std::uint8_t xor_checksum(const std::uint8_t* data, std::uint8_t length);

    // Called once in every acknowledge wait that has gone a second without an
    // answer, so the user hears what the tool waits for.
    void onLongWait(std::function<void()> notice) { longWait_ = std::move(notice); }

private:
    // 0 after an ACK, -1 after a NACK or no answer, 255 when a transfer failed.
    std::int32_t wait_for_ack();
    // A frame answered with anything but an ACK; a failed transfer is no ACK either.
    bool refused() { return wait_for_ack() != 0; }
    bool erase(std::uint16_t count, const std::uint16_t* codes, bool endAtRefusal);
    void sendCommand(std::uint8_t code);
    void sendAddress(std::uint32_t address);
    void sendByte(std::uint8_t byte);

    ISpiBus& bus_;
    Sleep sleep_;
    std::function<void()> longWait_;
};

}  // namespace chipburn
