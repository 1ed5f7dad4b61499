#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace seriesfeed::utils {

// Calls `attempt` until it succeeds (returns an empty text) or has failed
// `count` times, sleeping `delay` after each failure. Returns the last error,
// or an empty text on success.
std::string Reattempt(std::uint32_t count, std::chrono::milliseconds delay,
                      const std::function<std::string()>& attempt);

}  // namespace seriesfeed::utils
