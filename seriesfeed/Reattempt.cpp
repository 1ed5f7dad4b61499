/*
 * A blocking retry loop around a callable that reports failure as text.
 */
#include "seriesfeed/Reattempt.h"

#include "seriesfeed/Log.h"

#include <thread>

namespace seriesfeed::utils {

std::string Reattempt(std::uint32_t count, std::chrono::milliseconds delay,
                      const std::function<std::string()>& attempt) {
    std::string error;
    for (std::uint32_t i = 0; i < count; ++i) {
        error = attempt();
        if (error.empty()) {
            return {};
        }
        // The last failure is followed by a sleep too: 3 failed attempts with a 100 ms delay block
        // the caller for at least 300 ms.
        std::this_thread::sleep_for(delay);
        log::warn("Reattempt after error: {}", error);
    }
    log::error("Still failing after {} attempts! Last error: {}", count, error);
    return error;
}

}  // namespace seriesfeed::utils
