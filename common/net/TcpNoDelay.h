#pragma once

#include <string>
#include <vector>

namespace netutil {

// Turns off the small-write delay (TCP_NODELAY) on every TCP connection of
// this process to the server of `serverUri` ("tcp://host:port", "mqtt://",
// "ssl://", "mqtts://"; port 1883 when none is given). For client libraries
// that own their socket and offer no hook to reach it: call it once the
// connection is up (and after every reconnection). Without it a burst of
// small messages waits for the peer's delayed acknowledgement, about 40 ms.
// Other connections to the same server in this process get the option too,
// which is harmless. Returns how many connections it found; -1 when the
// address does not parse or resolve.
int setNoDelayOnConnectionsTo(const std::string& serverUri);

// The descriptors of this process's TCP connections to the server of
// `serverUri`; empty when the address does not parse or resolve.
std::vector<int> connectionsTo(const std::string& serverUri);

// Whether TCP_NODELAY is set on socket `fd` (tests, diagnostics).
bool noDelayIsSet(int fd);

}  // namespace netutil
