#pragma once

// The co-processor's built-in SPI bootloader, seen from the wire: what runs
// when the chip leaves reset with BOOT0 high. It speaks the frames of the STM32
// SPI bootloader (start byte, command frames with a complement byte, address and
// data frames with an XOR checksum, ACK/NACK answered on dummy bytes) over a
// flash of four 16 KiB sectors. Written from the wire side only: it shares no
// code with the tool that flashes it.
//
// Every byte returned is what the chip had ready before it saw the byte it
// receives at the same moment, as an SPI slave works.

#include "sim/devices/SimDeviceSpec.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace veltra::sim {

class BootloaderModel {
public:
    static constexpr std::uint32_t kFlashBase = 0x08000000;
    static constexpr std::size_t kSectorSize = 16 * 1024;
    static constexpr std::size_t kSectors = 4;
    static constexpr std::size_t kFlashSize = kSectorSize * kSectors;

    BootloaderModel();

    // Keeps the flash in `path` (created erased when missing), so a written image
    // survives a restart of the simulator. False with a reason when unusable.
    bool useFlashFile(const std::string& path, std::string& error);

    // The chip left reset into the bootloader: it waits for the start byte again.
    void reset();
    Bytes transfer(const Bytes& mosi);

    // Test control: {"silent":bool} stops answering (no ACK ever), {"nackNext":true}
    // refuses the next frame, {"nackFrame":N} the Nth frame from now (1 is the next;
    // the start byte and every command, address, count, data and code frame count),
    // {"corruptNextRead":true} flips one byte of the next read. A refused data frame
    // of a write has been programmed, as a chip whose check after programming fails.
    nlohmann::json control(const nlohmann::json& command);
    nlohmann::json status() const;

    const Bytes& flash() const { return flash_; }

private:
    enum class Stage {
        Sync,           // waiting for the start byte after reset
        Command,        // waiting for a command frame
        ReadAddress,
        ReadCount,
        ReadDummy,      // the dummy byte before the data
        WriteAddress,
        WriteData,
        EraseCount,
        EraseCodes,
    };

    std::uint8_t nextOutput();
    void receive(std::uint8_t byte);
    // Ends a frame: the answer waits for the master's dummy bytes.
    void answer(bool accepted, Stage next);
    std::size_t frameLengthFor(std::uint8_t firstByte) const;
    void frameByte(std::uint8_t byte);
    void finishFrame();
    void persist();

    Bytes flash_;
    std::string flashPath_;
    Stage stage_ = Stage::Sync;
    Bytes frame_;
    std::size_t frameLength_ = 0;
    std::size_t eraseCodesLength_ = 0;
    // An ACK or NACK waiting to be clocked out, and the stage after its hand-shake.
    int pendingAnswer_ = -1;
    Stage afterAnswer_ = Stage::Command;
    Bytes outgoing_;
    std::size_t outgoingPos_ = 0;
    std::uint32_t address_ = 0;
    std::size_t count_ = 0;
    bool silent_ = false;
    // Frames until the one that is refused; 0: none.
    std::uint64_t nackIn_ = 0;
    bool corruptNextRead_ = false;
    std::uint64_t transfers_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t nacks_ = 0;
};

}  // namespace veltra::sim
