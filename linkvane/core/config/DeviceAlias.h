#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::qevo {

// Splits a device alias "master<N>port<M>" into its numbers. True for a port
// that can exist: the on-board master (1) counts ports from 1, EtherNet/IP
// masters (2 and up) from 0; master 0 never exists. On a pattern mismatch the
// out-parameters are untouched; numbers beyond 32 bits are refused.
bool parseDeviceAlias(const std::string& alias, std::uint32_t& master, std::uint32_t& port);

// The alias of port `port` on master `master`: "master<N>port<M>".
std::string formatDeviceAlias(std::int64_t master, std::int64_t port);
// The same from the master's name "master<N>", as the events carry it.
std::string formatDeviceAlias(std::string_view masterName, std::int64_t port);

}  // namespace veltra::qevo
