#pragma once

#include <cstdint>
#include <string>

namespace veltra::qevo {

// "<dotted IPv4 address>:<port>" of the command line. Host and port are
// written only on success. The address must be four octets of 0 to 255
// without leading zeros, joined by dots; the port 1 to 65535 without
// leading zeros.
bool parseBindingInfo(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace veltra::qevo
