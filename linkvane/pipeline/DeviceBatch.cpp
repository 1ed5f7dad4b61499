#include "linkvane/pipeline/DeviceBatch.h"

#include "common/text/QuotedText.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace veltra::qevo {

namespace {

// Compact text for log lines; never throws on text that is not UTF-8.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Measurements of one device handed to its worker in one request at most; the
// deadline applies per measurement, so this only bounds the size of a frame.
constexpr std::size_t kMaxBatchItems = 256;

nlohmann::json callInfo(const TransformCallInfo& info) {
    return {{"deviceAlias", info.deviceAlias}, {"origin", info.origin},       {"portIndex", info.portIndex},
            {"vendorId", info.vendorId},       {"deviceId", info.deviceId},   {"iolRev", info.iolRev},
            {"condition", info.condition}};
}

std::optional<nlohmann::json> usableObject(const nlohmann::json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_object() || found->empty()) {
        return std::nullopt;
    }
    return *found;
}

}  // namespace

// On the batch's own thread, outside every lock: the device's measurements
// through its worker. Touches nothing but the batch, which owns the worker
// while it runs, so that the engine goes on with the other devices meanwhile.
void DeviceBatch::run(std::chrono::milliseconds callDeadline, int maxFailures,
                      const std::atomic<bool>& stopRequested) {
    const auto failed = [&](const std::string& error) {
        log->error(error);
        ++failures;
    };
    if (!workerLoaded) {
        const auto loaded = worker->load(content, callDeadline);
        if (!loaded.answered) {
            failed(fmt::format("loading the script failed: {}", loaded.error));
            return;
        }
        if (!loaded.loaded || !loaded.hasTransform) {
            if (!loaded.loaded) {
                spdlog::error("lua error: {} (script of {})", text::forLog(loaded.error), alias);
            }
            worker.reset();
            installable = false;  // the device goes on without a script
            return;
        }
        workerLoaded = true;
    }
    // A script that keeps failing stops being called once it has failed as
    // often as it may: the rest of the batch goes out unchanged at once.
    const auto mayGoOn = [&] {
        return failuresBefore + failures < maxFailures && !stopRequested;
    };
    std::optional<nlohmann::json> unitsSoFar = info.units;
    for (std::size_t first = 0; first < events.size() && mayGoOn(); first += kMaxBatchItems) {
        const std::size_t count = std::min(kMaxBatchItems, events.size() - first);
        nlohmann::json request{{"op", "call"}, {"info", callInfo(info)}, {"items", nlohmann::json::array()}};
        if (unitsSoFar) {
            request["units"] = *unitsSoFar;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const auto& event = events[first + k];
            request["items"].push_back({{"valid", event.valid}, {"data", event.data}});
        }
        std::size_t answered = 0;
        std::string error;
        const bool ok = worker->call(
            request, count, callDeadline,
            [&](const nlohmann::json& reply) {
                auto& data = events[first + answered].data;
                ++answered;
                if (const auto failure = reply.find("error"); failure != reply.end()) {
                    const std::string text = failure->is_string() ? failure->get<std::string>() : "";
                    if (reply.value("limit", false)) {
                        failed(text);
                    } else {
                        log->error(text);
                    }
                    return mayGoOn();
                }
                const int results = reply.value("count", 0);
                if (results == 0) {
                    return true;
                }
                if (auto replaced = usableObject(reply, "data")) {
                    data = std::move(*replaced);
                } else {
                    spdlog::trace("issue in measurement table returned by script for {}", alias);
                }
                if (results != 2) {
                    return true;
                }
                auto returnedUnits = usableObject(reply, "units");
                if (!returnedUnits) {
                    spdlog::trace("issue in units table returned by script for {}", alias);
                    return true;
                }
                spdlog::debug("script for alias {} returned: {}", alias, compact(*returnedUnits));
                unitsSoFar = *returnedUnits;
                units = std::move(returnedUnits);
                return true;
            },
            error);
        if (!ok) {
            // The measurement that hit the failure and those behind it go out unchanged.
            if (!error.empty()) {
                failed(error);
            }
            return;
        }
    }
}

}  // namespace veltra::qevo
