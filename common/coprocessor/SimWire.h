#pragma once

// The socket protocol between the simulated back-end and coprocessor-sim.
// One stream connection carries length-prefixed messages: type (1 byte),
// payload length (4 bytes, big-endian), payload. Every request gets exactly
// one reply of the same type, so the simulator sees SPI transfers and line
// changes in the order the program made them.
//
//   Transfer     mode u8, speed u32 BE, bytes  -> the bytes received, same length
//   RequestLine  line u8, initial u8, consumer -> status u8 (0 granted, else errno)
//   SetLine      line u8, level u8             -> status u8 (0 done, else errno)
//   LineInUse    line u8                       -> u8 (1 held by any consumer)
//   Control      JSON text (tests)             -> JSON text
//
// A line belongs to the connection that requested it until that connection
// closes; its level stays as last set (the simulated chip keeps running).
// The reset line going from 0 to 1 restarts the simulated firmware; with BOOT0
// at 1 at that moment the simulator enters its bootloader instead.

#include <cstdint>
#include <string>
#include <vector>

namespace hw::simwire {

enum class MessageType : std::uint8_t {
    Transfer = 0x01,
    RequestLine = 0x02,
    SetLine = 0x03,
    LineInUse = 0x04,
    Control = 0x10,
};

inline constexpr std::uint32_t kMaxPayload = 1u << 20;

struct Message {
    MessageType type = MessageType::Transfer;
    std::vector<std::uint8_t> payload;
};

// Both retry on EINTR and return false (errno set) on a failed or closed socket.
bool sendMessage(int fd, const Message& message);
bool receiveMessage(int fd, Message& message);

// Connects a stream socket to `path`; -1 with errno on failure.
int connectUnixSocket(const std::string& path);

// One request and its reply on an open connection (the client side of the protocol).
bool roundTrip(int fd, const Message& request, Message& reply);

}  // namespace hw::simwire
