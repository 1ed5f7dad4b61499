/*
 * Carries out bootloader commands as a chain of frames on the bus, with wait_for_ack run after a
 * frame to learn the chip's answer. Small helpers build the command, address and checksum bytes,
 * and the command methods string them together in the order the protocol fixes. Reading, writing
 * and the checked erase stop at a frame that was not acknowledged. BL_Init has to succeed before
 * the other commands, since the start byte is what the bootloader first listens for.
 */
#include "chipburn/Stm32Bootloader.h"

#include <thread>

namespace chipburn {

using namespace bl;

// The bus is kept by reference and must outlive this object. Without a sleep function the real one
// is used; passing another lets a caller decide how the polls are paced.
Stm32Bootloader::Stm32Bootloader(ISpiBus& bus, Sleep sleep)
    : bus_(bus), sleep_(sleep ? std::move(sleep) : Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {}

// Gives 0 for no bytes. The address bytes 08 00 00 ff give f7.
std::uint8_t Stm32Bootloader::xor_checksum(const std::uint8_t* data, std::uint8_t length) {
    std::uint8_t x = 0;
    for (std::uint8_t i = 0; i < length; ++i) x ^= data[i];
    return x;
}

void Stm32Bootloader::sendByte(std::uint8_t byte) { bus_.HAL_SPI_Transmit(&byte, 1); }

void Stm32Bootloader::sendCommand(std::uint8_t code) {
    // The complement lets the chip detect a damaged code: 0x31 goes out as 5a 31 ce.
    const std::uint8_t frame[3] = {kStartOfFrame, code, static_cast<std::uint8_t>(~code)};
    bus_.HAL_SPI_Transmit(frame, 3);
}

void Stm32Bootloader::sendAddress(std::uint32_t address) {
    // Highest byte first: 0x080000FF becomes 08 00 00 ff, then the checksum f7.
    std::uint8_t frame[5] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                             static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0};
    frame[4] = xor_checksum(frame, 4);
    bus_.HAL_SPI_Transmit(frame, 5);
}

// Exchanges dummy bytes until an ACK or NACK comes back; other values count as "not yet". With
// 1000 polls and 5 ms between them, silence ends the wait after about 5 s.
std::int32_t Stm32Bootloader::wait_for_ack() {
    const std::uint8_t dummy = kDummy;
    // The low byte is enough to tell: a failed transfer gives 0xFFFFFFFF, a one-byte transfer that
    // worked gives 1.
    if ((bus_.HAL_SPI_Transmit(&dummy, 1) & 0xFF) == 0xFF) return 255;
    for (int poll = 0; poll < kAckPolls; ++poll) {
        std::uint8_t received = 0;
        if ((bus_.HAL_SPI_TransmitReceive(&dummy, &received, 1) & 0xFF) == 0xFF) return 255;
        if (received == kAck) {
            const std::uint8_t ack = kAck;
            // The host echoes the ACK to close the procedure; if that echo fails, the wait counts
            // as a failed transfer.
            return (bus_.HAL_SPI_Transmit(&ack, 1) & 0xFF) == 0xFF ? 255 : 0;
        }
        if (received == kNack) return -1;
        // Equality, not "at least", so the notice comes once per wait.
        if (poll + 1 == kPollsBeforeNotice && longWait_) longWait_();
        sleep_(kAckPollPause);
    }
    return -1;
}

std::uint32_t Stm32Bootloader::BL_Init() {
    const std::uint8_t start = kStartOfFrame;
    const std::uint32_t sent = bus_.HAL_SPI_Transmit(&start, 1);
    // One byte sent and an ACK give 1 | 0 = 1. A NACK or silence turns all bits on, and a failed
    // wait gives 1 | 255 = 255.
    return sent | static_cast<std::uint32_t>(wait_for_ack());
}

std::uint8_t Stm32Bootloader::BL_ReadMemory_Command(std::uint32_t address, std::uint8_t count, std::uint8_t* buffer) {
    sendCommand(0x11);
    if (refused()) return 0;
    sendAddress(address);
    if (refused()) return 0;
    // The wire carries the count less one, so 255 bytes are asked for as fe 01. A count of 0 would
    // wrap to 255, hence the minimum of 1.
    const std::uint8_t n = static_cast<std::uint8_t>(count - 1);
    const std::uint8_t countFrame[2] = {n, static_cast<std::uint8_t>(~n)};
    bus_.HAL_SPI_Transmit(countFrame, 2);
    if (refused()) return 0;
    sendByte(kDummy);
    // A short read is a failure too, and 0xFFFFFFFF cannot equal an 8-bit count.
    return bus_.HAL_SPI_Receive(buffer, count) == count ? 1 : 0;
}

std::uint8_t Stm32Bootloader::BL_WriteMemory_Command(std::uint32_t address, std::uint8_t count,
                                                     const std::uint8_t* data) {
    return writeMemory(address, count, data) == WriteOutcome::Written ? 1 : 0;
}

WriteOutcome Stm32Bootloader::writeMemory(std::uint32_t address, std::uint8_t count, const std::uint8_t* data) {
    const std::uint8_t n = static_cast<std::uint8_t>(count - 1);
    // Covers the length byte as well as the data, as both belong to the same frame.
    const std::uint8_t checksum = static_cast<std::uint8_t>(n ^ xor_checksum(data, count));
    sendCommand(0x31);
    if (refused()) return WriteOutcome::NothingWritten;
    sendAddress(address);
    if (refused()) return WriteOutcome::NothingWritten;
    // Length, data and checksum are three transfers but one frame, with a single acknowledge after
    // the last.
    sendByte(n);
    bus_.HAL_SPI_Transmit(data, count);
    sendByte(checksum);
    return refused() ? WriteOutcome::MayHaveWritten : WriteOutcome::Written;
}

void Stm32Bootloader::BL_EraseMemory_Command(std::uint16_t count, const std::uint16_t* codes) {
    // Goes through all frames whatever the answers and drops the result; eraseMemory is the
    // variant that stops and tells.
    erase(count, codes, false);
}

bool Stm32Bootloader::eraseMemory(std::uint16_t count, const std::uint16_t* codes) {
    return erase(count, codes, true);
}

bool Stm32Bootloader::erase(std::uint16_t count, const std::uint16_t* codes, bool endAtRefusal) {
    sendCommand(0x44);
    bool acknowledged = !refused();
    // A refused frame ends the command on the bootloader's side: what follows
    // would only be waited on for an answer that does not come.
    if (!acknowledged && endAtRefusal) return false;
    if (count >= 0xFFF0) {
        const std::uint8_t low = static_cast<std::uint8_t>(count);
        // XOR with 0xFF is the complement, so the last byte is the checksum of the first two:
        // 0xFFFF goes out as ff ff 00. The codes are not read here.
        const std::uint8_t special[3] = {0xFF, low, static_cast<std::uint8_t>(~low)};
        bus_.HAL_SPI_Transmit(special, 3);
        // refused() stands first so that the wait takes place even when an earlier frame was
        // already refused.
        return !refused() && acknowledged;
    }
    const std::uint16_t n = static_cast<std::uint16_t>(count - 1);
    // Count less one, high byte first, then the XOR of both: 12 codes give 00 0b 0b.
    const std::uint8_t countFrame[3] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
                                        static_cast<std::uint8_t>((n >> 8) ^ (n & 0xFF))};
    bus_.HAL_SPI_Transmit(countFrame, 3);
    acknowledged = !refused() && acknowledged;
    if (!acknowledged && endAtRefusal) return false;
    // Room for 12 codes and the checksum.
    std::uint8_t frame[25];
    const std::uint16_t sent = count < 12 ? count : 12;
    std::uint8_t length = 0;
    for (std::uint16_t i = 0; i < sent; ++i) {
        frame[length++] = static_cast<std::uint8_t>(codes[i] >> 8);
        frame[length++] = static_cast<std::uint8_t>(codes[i]);
    }
    frame[length] = xor_checksum(frame, length);
    bus_.HAL_SPI_Transmit(frame, static_cast<std::uint16_t>(length + 1));
    return !refused() && acknowledged;
}

void Stm32Bootloader::BL_Get_Command(std::uint8_t* buffer) {
    sendCommand(0x00);
    wait_for_ack();
    std::uint8_t byte = 0;
    bus_.HAL_SPI_Receive(&byte, 1);
    std::uint8_t n = 0;
    bus_.HAL_SPI_Receive(&n, 1);
    // The chip announces one less than it sends, so the caller's buffer needs room for n + 1
    // bytes, 256 at most.
    bus_.HAL_SPI_Receive(buffer, static_cast<std::uint16_t>(n + 1));
    sendByte(kAck);
}

std::uint8_t Stm32Bootloader::BL_GetVersion_Command() {
    sendCommand(0x01);
    wait_for_ack();
    sendByte(kDummy);
    std::uint8_t version = 0;
    bus_.HAL_SPI_Receive(&version, 1);
    wait_for_ack();
    return version;
}

std::uint16_t Stm32Bootloader::BL_GetID_Command() {
    sendCommand(0x02);
    wait_for_ack();
    sendByte(kDummy);
    std::uint8_t n = 0;
    bus_.HAL_SPI_Receive(&n, 1);
    // 256 is the largest n + 1 a byte can announce, so no announced length overruns the array.
    std::uint8_t id[256] = {};
    bus_.HAL_SPI_Receive(id, static_cast<std::uint16_t>(n + 1));
    wait_for_ack();
    // High byte first: 04 10 gives 0x0410.
    return static_cast<std::uint16_t>((id[0] << 8) | id[1]);
}

void Stm32Bootloader::BL_Go_Command(std::uint32_t address) {
    sendCommand(0x21);
    wait_for_ack();
    sendAddress(address);
    wait_for_ack();
}

void Stm32Bootloader::BL_WriteProtect_Command(std::uint8_t count, const std::uint8_t* codes) {
    sendCommand(0x63);
    wait_for_ack();
    const std::uint8_t n = static_cast<std::uint8_t>(count - 1);
    const std::uint8_t countFrame[2] = {n, static_cast<std::uint8_t>(~n)};
    bus_.HAL_SPI_Transmit(countFrame, 2);
    wait_for_ack();
    bus_.HAL_SPI_Transmit(codes, count);
    // The codes alone are summed; the count had its own frame, guarded by its complement.
    sendByte(xor_checksum(codes, count));
    wait_for_ack();
}

void Stm32Bootloader::BL_WriteUnprotect_Command() {
    sendCommand(0x73);
    wait_for_ack();
    // The first wait answers the command, this one the end of the operation.
    wait_for_ack();
}

void Stm32Bootloader::BL_ReadoutProtect_Command() {
    sendByte(kDummy);
    sendCommand(0x82);
    wait_for_ack();
    wait_for_ack();
}

// On STM32 chips, lifting the readout protection erases the flash.
void Stm32Bootloader::BL_ReadoutUnprotect_Command() {
    sendCommand(0x92);
    wait_for_ack();
    wait_for_ack();
}

}  // namespace chipburn
