#pragma once

#include <cstdint>
#include <string>

namespace veltra::qevo {

// Splits a device alias "master<N>port<M>" into its numbers. True for a port
// that can exist: the on-board master (1) counts ports from 1, EtherNet/IP
// masters (2 and up) from 0; master 0 never exists. On a pattern mismatch the
// out-parameters are untouched; numbers beyond 32 bits are refused.
bool parseDeviceAlias(const std::string& alias, std::uint32_t& master, std::uint32_t& port);

}  // namespace veltra::qevo
