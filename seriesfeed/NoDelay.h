#pragma once

// The MQTT library opens its sockets itself and offers no socket options, and
// small messages should leave at once rather than wait for Nagle's algorithm:
// TCP_NODELAY is set on the process's connected TCP sockets to the broker's port.

#include <string>

namespace seriesfeed::services {

// The port of a broker URI ("tcp://host:port"; 1883 without one); 0 when it cannot be read.
int brokerPort(const std::string& uri);

// Sets TCP_NODELAY on every connected TCP socket of this process whose peer
// port is `peerPort`; the number of sockets set.
int setNoDelayTowards(int peerPort);

}  // namespace seriesfeed::services
