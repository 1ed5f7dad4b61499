#pragma once

// chipburn's hardware layer: the co-processor's SPI bus and its BOOT0 and reset
// lines, through the access layer linkvane uses too, with chipburn's own SPI
// settings (mode 0, 2 MHz, 200 µs before and 10 µs after every transfer).

#include "common/coprocessor/CoprocessorHardware.h"

#include <cstdint>
#include <memory>

namespace chipburn {

// The three transfers the bootloader protocol is built on. Each returns the
// number of bytes moved, or all bits set when the transfer failed.
class ISpiBus {
public:
    virtual ~ISpiBus() = default;
    virtual std::uint32_t HAL_SPI_Transmit(const std::uint8_t* data, std::uint16_t length) = 0;
    virtual std::uint32_t HAL_SPI_Receive(std::uint8_t* buffer, std::uint16_t length) = 0;
    virtual std::uint32_t HAL_SPI_TransmitReceive(const std::uint8_t* send, std::uint8_t* receive,
                                                  std::uint16_t length) = 0;
};

inline constexpr std::uint32_t kTransferFailed = 0xFFFFFFFF;

hw::SpiSettings chipburnSpiSettings();

// The co-processor as chipburn reaches it: its SPI bus and its BOOT0 and reset lines.
class CoprocessorAccess final : public ISpiBus {
public:
    // `debug`: print every transfer ("Send: 5a ", "Receive: 79 ").
    CoprocessorAccess(std::unique_ptr<hw::ICoprocessorHardware> hardware, bool debug);

    // Both print the message of the failing step and report it: false, or a
    // result other than 0. The caller ends the flow (a co-processor that cannot
    // be reached is an exit status, never an abort).
    bool HAL_GPIO_Init();
    std::uint32_t HAL_SPI_Init();
    // Requests both lines as outputs: BOOT0 low, then reset released. A failing
    // step is reported; a line that cannot be requested ends the setup there,
    // so the reset line is never driven without BOOT0 in hand. Returns 0, or the
    // errno of the request that failed (EBUSY: another program holds the line).
    int HAL_GPIO_Setup();
    bool HAL_CHECK_GPIO_USED();
    void HAL_STM_BOOT0_Set(std::uint8_t value);
    void HAL_STM_RST_Set(std::uint8_t value);
    // The SPI device selects the chip itself.
    void HAL_STM_CS_Set(std::uint8_t) {}

    std::uint32_t HAL_SPI_Transmit(const std::uint8_t* data, std::uint16_t length) override;
    std::uint32_t HAL_SPI_Receive(std::uint8_t* buffer, std::uint16_t length) override;
    std::uint32_t HAL_SPI_TransmitReceive(const std::uint8_t* send, std::uint8_t* receive,
                                          std::uint16_t length) override;

private:
    std::uint32_t transfer(const std::uint8_t* send, std::uint8_t* receive, std::uint16_t length);

    std::unique_ptr<hw::ICoprocessorHardware> hardware_;
    bool debug_;
};


}  // namespace chipburn
