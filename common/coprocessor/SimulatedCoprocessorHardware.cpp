/*
 * Turns SPI transfers and line changes into requests on one socket that is opened on demand. A
 * transfer has two halves: the start sends the request and records where the answer belongs, and
 * settle() reads that answer later, at the finish or ahead of the next request. The mutex guards
 * the descriptor, the pending transfer and its result, so connected(), settle() and lose() expect
 * it to be held. Transfers, line changes and the SPI open also go through the bus pacing, which is
 * entered before the lock is taken.
 */
#include "common/coprocessor/SimulatedCoprocessorHardware.h"

#include "common/coprocessor/SimWire.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace hw {

using simwire::Message;
using simwire::MessageType;

SimulatedCoprocessorHardware::SimulatedCoprocessorHardware(std::string socketPath, SpiSettings spi, GpioSettings gpio)
    : socketPath_(std::move(socketPath)), spi_(std::move(spi)), gpio_(std::move(gpio)) {}

SimulatedCoprocessorHardware::~SimulatedCoprocessorHardware() {
    if (fd_ >= 0) ::close(fd_);
}

// This is also the way back after lose(): the next access finds fd_ at -1 and tries the socket
// again.
bool SimulatedCoprocessorHardware::connected() {
    if (fd_ < 0) fd_ = simwire::connectUnixSocket(socketPath_);
    return fd_ >= 0;
}

bool SimulatedCoprocessorHardware::openChip(Line) {
    std::lock_guard lock(mutex_);
    if (connected()) return true;
    // The flag keeps retries, and the open for the other line, from repeating the hint.
    if (!hintGiven_) {
        hintGiven_ = true;
        reportMissingSimulator(socketPath_);
    }
    return false;
}

bool SimulatedCoprocessorHardware::getLine(Line line) {
    std::lock_guard lock(mutex_);
    if (!connected()) return false;
    (line == Line::Boot0 ? boot0Taken_ : resetTaken_) = true;
    return true;
}

bool SimulatedCoprocessorHardware::statusRequest(std::uint8_t type, std::vector<std::uint8_t> payload) {
    // Replies arrive in request order, so the answer of a started transfer has to be taken off the
    // stream before this request goes out.
    settle();
    if (!connected()) return false;
    Message reply;
    if (!simwire::roundTrip(fd_, Message{static_cast<MessageType>(type), std::move(payload)}, reply)) return false;
    if (reply.payload.empty()) {
        errno = EPROTO;
        return false;
    }
    if (reply.payload[0] != 0) {
        errno = reply.payload[0];
        return false;
    }
    return true;
}

bool SimulatedCoprocessorHardware::requestOutput(Line line, int initialLevel) {
    const PacedAccess paced(pacing_);
    std::lock_guard lock(mutex_);
    // getLine() must have succeeded for this line first.
    if (!(line == Line::Boot0 ? boot0Taken_ : resetTaken_)) {
        errno = ENODEV;
        return false;
    }
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(initialLevel ? 1 : 0)};
    payload.insert(payload.end(), gpio_.consumer.begin(), gpio_.consumer.end());
    return statusRequest(static_cast<std::uint8_t>(MessageType::RequestLine), std::move(payload));
}

bool SimulatedCoprocessorHardware::setLine(Line line, int level) {
    const PacedAccess paced(pacing_);
    std::lock_guard lock(mutex_);
    return statusRequest(static_cast<std::uint8_t>(MessageType::SetLine),
                         {static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(level ? 1 : 0)});
}

// A failed exchange or an empty reply also reads as not in use.
bool SimulatedCoprocessorHardware::lineInUse(Line line) {
    std::lock_guard lock(mutex_);
    settle();
    if (!connected()) return false;
    Message reply;
    if (!simwire::roundTrip(fd_, Message{MessageType::LineInUse, {static_cast<std::uint8_t>(line)}}, reply)) return false;
    return !reply.payload.empty() && reply.payload[0] != 0;
}

SpiOpenResult SimulatedCoprocessorHardware::openSpi() {
    const PacedAccess paced(pacing_);
    std::lock_guard lock(mutex_);
    return connected() ? SpiOpenResult::Ok : SpiOpenResult::OpenFailed;
}

int SimulatedCoprocessorHardware::transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
    startTransfer(out, in, length);
    return finishTransfer();
}

void SimulatedCoprocessorHardware::startTransfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) {
    pacing_.beforeTransfer();
    {
        std::lock_guard lock(mutex_);
        settle();
        // Recorded even without a connection, so that settle() still fills the buffer with 0xFF
        // and sets the result to -1. The caller's input buffer must stay valid until then.
        pending_ = Pending{in, length, false};
        if (connected()) {
            Message request{MessageType::Transfer, {}};
            request.payload.reserve(5 + length);
            request.payload.push_back(static_cast<std::uint8_t>(spi_.mode));
            // Most significant byte first: 1,000,000 Hz is 0x000F4240 and goes out as 00 0F 42 40.
            for (int shift = 24; shift >= 0; shift -= 8) request.payload.push_back(static_cast<std::uint8_t>(spi_.speedHz >> shift));
            // Without output data the resize supplies zeros behind the five bytes of mode and
            // speed, so the simulator still sees the full length.
            if (out) request.payload.insert(request.payload.end(), out, out + length);
            else request.payload.resize(5 + length, 0);
            if (simwire::sendMessage(fd_, request)) pending_->awaitingReply = true;
            else lose();
        }
    }
    pacing_.afterTransfer();
}

int SimulatedCoprocessorHardware::finishTransfer() {
    std::lock_guard lock(mutex_);
    settle();
    // If another access has already settled the transfer, the call above did nothing and this is
    // the result stored at that time.
    return finishedResult_;
}

void SimulatedCoprocessorHardware::settle() {
    if (!pending_) return;
    const Pending p = *pending_;
    pending_.reset();
    finishedResult_ = -1;
    if (p.awaitingReply) {
        Message reply;
        // A reply of another type or length means that the stream no longer matches the requests,
        // so the connection is dropped just as after a failed read.
        if (simwire::receiveMessage(fd_, reply) && reply.type == MessageType::Transfer && reply.payload.size() == p.length) {
            if (p.in && p.length) std::memcpy(p.in, reply.payload.data(), p.length);
            finishedResult_ = static_cast<int>(p.length);
            return;
        }
        lose();
    }
    // A lost simulator looks like an absent chip: the bus reads all ones.
    if (p.in) std::memset(p.in, 0xFF, p.length);
}

void SimulatedCoprocessorHardware::lose() {
    ::close(fd_);
    fd_ = -1;
}

}  // namespace hw
