#pragma once

// The frames linkvane and its script workers exchange over one stream socket:
// a four-byte length (little-endian) followed by that many bytes of CBOR.
//
//   (worker, once at start) {"ready": true}
//   load    {"op": "load", "script": text}
//           -> {"ok": true, "transform": bool} or {"ok": false, "error": text}
//   call    {"op": "call", "info": {...}, "units": object (optional), "items": [{"valid": bool, "data": ...}]}
//           -> one frame per item, in order: {"count": n, "data": object?, "units": object?}
//              or {"error": text, "limit": true?} ("limit": the call hit its instruction
//              budget, its memory or the bound on the size of its result)
//
// A call carries all measurements of one device from one engine pass; the
// worker keeps the units a script returned for the calls after it, as the
// engine would between two calls in the same process.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace veltra::qevo::scriptwire {

// The length in front of every frame.
constexpr std::size_t kFrameHeaderBytes = 4;

// Anything larger is not a frame of ours; the peer is treated as broken.
constexpr std::uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;

// Writes one frame; false when the peer is gone or the message cannot be encoded.
bool writeFrame(int fd, const nlohmann::json& message);

// Appends one frame to `out`; false (and `out` unchanged) when the message cannot be encoded or is too large.
bool appendFrame(std::vector<std::uint8_t>& out, const nlohmann::json& message);
// Writes what `appendFrame` collected; false when the peer is gone.
bool writeBytes(int fd, const std::vector<std::uint8_t>& bytes);

// Reads frames from one socket, keeping bytes that arrived beyond a frame.
class FrameReader {
public:
    enum class Result { Frame, Closed, Timeout, Invalid };

    explicit FrameReader(int fd) : fd_(fd) {}

    // Waits until `deadline` for the next frame.
    Result read(nlohmann::json& message, std::chrono::steady_clock::time_point deadline);
    // Waits as long as it takes (the worker's side).
    Result read(nlohmann::json& message);

private:
    Result take(nlohmann::json& message, bool& complete);
    Result readWithTimeout(nlohmann::json& message, int (*remainingMs)(const void*), const void* context);

    int fd_;
    std::string buffer_;
    // Bytes at the front of `buffer_` already taken as frames: a read of many
    // small frames moves the rest once, not once per frame.
    std::size_t taken_ = 0;
};

}  // namespace veltra::qevo::scriptwire
