/*
 * Simulates an SPI bootloader one byte at a time over a flash held in memory. For each byte,
 * transfer first takes the reply from nextOutput and then hands the received byte to receive,
 * which drives the stage machine. Frame bytes gather in frame_ until finishFrame checks them and
 * answer queues an ACK or NACK; the next stage begins only after the master has reacted to that
 * answer. Successful writes and erases change flash_ and go through persist to the flash file, if
 * one is set.
 */
#include "sim/coprocessor/BootloaderModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace veltra::sim {
namespace {

constexpr std::uint8_t kStart = 0x5A;
constexpr std::uint8_t kAck = 0x79;
constexpr std::uint8_t kNack = 0x1F;
// What the chip clocks out while it has nothing to say.
constexpr std::uint8_t kIdle = 0xA5;

// A command frame is the start byte, the code and its complement: 5A 11 EE for a read.
constexpr std::uint8_t kReadMemory = 0x11;
constexpr std::uint8_t kWriteMemory = 0x31;
constexpr std::uint8_t kExtendedErase = 0x44;

// Checksum of address, data and erase-code frames: the address 08 00 40 00 gives 48.
std::uint8_t xorOf(const std::uint8_t* data, std::size_t length) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < length; ++i) x ^= data[i];
    return x;
}

}  // namespace

// 0xFF is the erased state, so a new model can be programmed without an erase.
BootloaderModel::BootloaderModel() : flash_(kFlashSize, 0xFF) {}

bool BootloaderModel::useFlashFile(const std::string& path, std::string& error) {
    // Reading a directory through a stream throws from deep inside the library: ask first.
    std::error_code code;
    // The overload with an error code does not throw. A missing file is accepted, because persist
    // creates it below.
    const auto type = std::filesystem::status(path, code).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular) {
        error = "flash file " + path + " is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (in) {
        Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Offsets are checked against kFlashSize and not against the vector, so any other size
        // would let them run past its end. On refusal the flash and path stay as they were.
        if (content.size() != kFlashSize) {
            error = "flash file " + path + " holds " + std::to_string(content.size()) + " bytes, not " +
                    std::to_string(kFlashSize);
            return false;
        }
        flash_ = std::move(content);
    }
    // The path must be set first, since persist does nothing without one. persist reports no
    // result either, so the file is looked up afterwards, and clearing the path switches saving
    // off again.
    flashPath_ = path;
    persist();
    if (!std::filesystem::is_regular_file(path, code)) {
        error = "cannot write flash file " + path;
        flashPath_.clear();
        return false;
    }
    return true;
}

void BootloaderModel::persist() {
    if (flashPath_.empty()) return;
    // Whole file each time, to a temporary name and renamed: a killed simulator
    // leaves the last complete flash.
    const std::string temporary = flashPath_ + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from `done`. An error other than
    // EINTR leaves `done` short; the temporary file is then removed and the previous flash file
    // stays.
    while (done < flash_.size()) {
        const ssize_t n = ::write(fd, flash_.data() + done, flash_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done == flash_.size()) ::rename(temporary.c_str(), flashPath_.c_str());
    else ::unlink(temporary.c_str());
}

// Drops the frame, answer and read data in progress. The flash, the counters and the faults armed
// through control survive.
void BootloaderModel::reset() {
    stage_ = Stage::Sync;
    frame_.clear();
    pendingAnswer_ = -1;
    outgoing_.clear();
    outgoingPos_ = 0;
}

Bytes BootloaderModel::transfer(const Bytes& mosi) {
    ++transfers_;
    bytes_ += mosi.size();
    Bytes miso(mosi.size());
    for (std::size_t i = 0; i < mosi.size(); ++i) {
        // The output must be chosen before the input is seen: the byte that completes a frame
        // still gets the idle value back, and the ACK shows on the next byte at the earliest.
        miso[i] = nextOutput();
        receive(mosi[i]);
    }
    return miso;
}

// Changes no state, so a pending answer repeats on each poll; receive is what moves things on.
std::uint8_t BootloaderModel::nextOutput() {
    if (silent_) return kIdle;
    if (pendingAnswer_ >= 0) return static_cast<std::uint8_t>(pendingAnswer_);
    if (outgoingPos_ < outgoing_.size()) return outgoing_[outgoingPos_];
    return kIdle;
}

void BootloaderModel::answer(bool accepted, Stage next) {
    // Counts down once per answered frame. With nackIn_ at 3, two frames are judged normally and
    // the third is refused, whatever its content.
    if (nackIn_ > 0 && --nackIn_ == 0) {
        accepted = false;
    }
    if (!accepted) ++nacks_;
    pendingAnswer_ = accepted ? kAck : kNack;
    // A refused frame ends the command: the master starts again with a new one.
    afterAnswer_ = accepted ? next : Stage::Command;
    frame_.clear();
}

void BootloaderModel::receive(std::uint8_t byte) {
    if (silent_) return;
    if (pendingAnswer_ == kAck) {
        // The master polls with dummy bytes until it sees the ACK, then confirms
        // it by sending it back.
        if (byte == kAck) {
            pendingAnswer_ = -1;
            stage_ = afterAnswer_;
        }
        return;
    }
    if (pendingAnswer_ == kNack) {
        // A NACK stays out on the master's polls until it sends something else:
        // the start of its next frame, which is taken as such.
        if (byte == 0x00) return;
        // No return here: the byte that ends the NACK goes on to the code below, so a 5A at this
        // point already opens the next command frame.
        pendingAnswer_ = -1;
        stage_ = afterAnswer_;
    }
    // While read data is going out, received bytes only clock it and their values are ignored.
    // After the last one the buffer is emptied, so the next byte counts as command input.
    if (outgoingPos_ < outgoing_.size()) {
        if (++outgoingPos_ == outgoing_.size()) {
            outgoing_.clear();
            outgoingPos_ = 0;
        }
        return;
    }
    switch (stage_) {
    case Stage::Sync:
        if (byte == kStart) answer(true, Stage::Command);
        return;
    case Stage::ReadDummy: {
        // This byte is the dummy; the data goes out on the ones that follow.
        const auto from = flash_.begin() + static_cast<std::ptrdiff_t>(address_ - kFlashBase);
        outgoing_.assign(from, from + static_cast<std::ptrdiff_t>(count_));
        if (corruptNextRead_) {
            // Flips one bit in the outgoing copy, so the flash stays intact and a repeated read is
            // correct. count_ is at least 1, so the middle index exists.
            outgoing_[outgoing_.size() / 2] ^= 0x01;
            corruptNextRead_ = false;
        }
        outgoingPos_ = 0;
        stage_ = Stage::Command;
        return;
    }
    default:
        frameByte(byte);
    }
}

// Length of the whole frame, known from its first byte. A data frame starting with 03 carries 4
// bytes and is 6 long: count, data, checksum.
std::size_t BootloaderModel::frameLengthFor(std::uint8_t firstByte) const {
    switch (stage_) {
    case Stage::Command: return 3;
    case Stage::ReadAddress:
    case Stage::WriteAddress: return 5;
    case Stage::ReadCount: return 2;
    case Stage::EraseCount: return 3;
    case Stage::WriteData: return static_cast<std::size_t>(firstByte) + 3;  // n-1, n bytes, checksum
    case Stage::EraseCodes: return eraseCodesLength_;
    default: return 0;
    }
}

void BootloaderModel::frameByte(std::uint8_t byte) {
    if (frame_.empty()) {
        // Dummy bytes between commands are no frame; a command starts with the start byte.
        if (stage_ == Stage::Command && byte != kStart) return;
        frameLength_ = frameLengthFor(byte);
    }
    frame_.push_back(byte);
    if (frame_.size() >= frameLength_) finishFrame();
}

void BootloaderModel::finishFrame() {
    // A copy, because answer clears frame_.
    const Bytes f = frame_;
    switch (stage_) {
    case Stage::Command: {
        const std::uint8_t code = f[1];
        // The cast is needed: ~ works on int, and the negative result would not equal a byte.
        const bool intact = static_cast<std::uint8_t>(~code) == f[2];
        if (intact && code == kReadMemory) answer(true, Stage::ReadAddress);
        else if (intact && code == kWriteMemory) answer(true, Stage::WriteAddress);
        else if (intact && code == kExtendedErase) answer(true, Stage::EraseCount);
        else answer(false, Stage::Command);
        return;
    }
    case Stage::ReadAddress:
    case Stage::WriteAddress: {
        const std::uint32_t address = (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) |
                                      (std::uint32_t{f[2]} << 8) | f[3];
        // With 64 KiB from 0x08000000 the last address accepted is 0x0800FFFF.
        const bool ok = xorOf(f.data(), 4) == f[4] && address >= kFlashBase && address < kFlashBase + kFlashSize;
        address_ = address;
        answer(ok, stage_ == Stage::ReadAddress ? Stage::ReadCount : Stage::WriteData);
        return;
    }
    case Stage::ReadCount: {
        // The wire carries the count minus one, so 00 means 1 byte and FF means 256. A read may
        // end exactly at the end of flash: from offset 0xFFF0, 16 bytes pass and 17 are refused.
        count_ = static_cast<std::size_t>(f[0]) + 1;
        const bool ok = static_cast<std::uint8_t>(~f[0]) == f[1] && address_ - kFlashBase + count_ <= kFlashSize;
        answer(ok, Stage::ReadDummy);
        return;
    }
    case Stage::WriteData: {
        const std::size_t n = static_cast<std::size_t>(f[0]) + 1;
        bool ok = xorOf(f.data(), n + 1) == f[n + 1] && address_ - kFlashBase + n <= kFlashSize;
        const std::size_t offset = address_ - kFlashBase;
        // Flash bits only go from 1 to 0 when programmed: unerased cells are refused.
        for (std::size_t i = 0; ok && i < n; ++i) ok = flash_[offset + i] == 0xFF;
        // All cells have been checked by now, so a refused frame programs nothing, not even its
        // valid part.
        if (ok) {
            std::copy_n(f.begin() + 1, n, flash_.begin() + static_cast<std::ptrdiff_t>(offset));
            persist();
        }
        answer(ok, Stage::Command);
        return;
    }
    case Stage::EraseCount: {
        const std::uint16_t n = static_cast<std::uint16_t>((f[0] << 8) | f[1]);
        const bool intact = static_cast<std::uint8_t>(f[0] ^ f[1]) == f[2];
        // Values from 0xFFF0 up are special codes and not counts. Only FF FF, the mass erase, is
        // supported, and no sector codes follow it.
        if (intact && n >= 0xFFF0) {
            const bool mass = n == 0xFFFF;
            if (mass) {
                std::fill(flash_.begin(), flash_.end(), 0xFF);
                persist();
            }
            answer(mass, Stage::Command);
            return;
        }
        // n is the number of sectors minus one. With n = 1, two codes of two bytes and a checksum
        // make 5.
        eraseCodesLength_ = (static_cast<std::size_t>(n) + 1) * 2 + 1;
        answer(intact, Stage::EraseCodes);
        return;
    }
    case Stage::EraseCodes: {
        const std::size_t codes = (f.size() - 1) / 2;
        bool ok = xorOf(f.data(), f.size() - 1) == f.back();
        // Each sector number is checked before any sector is erased, so one bad number leaves the
        // flash unchanged.
        for (std::size_t i = 0; ok && i < codes; ++i) ok = ((f[2 * i] << 8) | f[2 * i + 1]) < static_cast<int>(kSectors);
        if (ok) {
            for (std::size_t i = 0; i < codes; ++i) {
                const std::size_t sector = static_cast<std::size_t>((f[2 * i] << 8) | f[2 * i + 1]);
                std::fill_n(flash_.begin() + static_cast<std::ptrdiff_t>(sector * kSectorSize), kSectorSize, 0xFF);
            }
            persist();
        }
        answer(ok, Stage::Command);
        return;
    }
    default:
        frame_.clear();
    }
}

// Keys are applied in turn, so a "silent" sent along with a bad "nackFrame" has already taken
// effect when the error returns. If both are given, "nackFrame" replaces "nackNext".
nlohmann::json BootloaderModel::control(const nlohmann::json& command) {
    if (command.contains("silent")) silent_ = command["silent"].get<bool>();
    if (command.value("nackNext", false)) nackIn_ = 1;
    if (command.contains("nackFrame")) {
        const auto frame = command["nackFrame"].get<std::int64_t>();
        if (frame < 1) return {{"error", "nackFrame counts frames from 1"}};
        nackIn_ = static_cast<std::uint64_t>(frame);
    }
    if (command.value("corruptNextRead", false)) corruptNextRead_ = true;
    return status();
}

// The counters run for the life of the object; reset does not clear them.
nlohmann::json BootloaderModel::status() const {
    return {{"silent", silent_},     {"flashSize", flash_.size()}, {"transfers", transfers_},
            {"bytes", bytes_},       {"nacks", nacks_},            {"flashFile", flashPath_}};
}

}  // namespace veltra::sim
