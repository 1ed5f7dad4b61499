#pragma once

#include "linkvane/core/events/Events.h"
#include "linkvane/pipeline/LuaState.h"
#include "linkvane/pipeline/ScriptLog.h"
#include "linkvane/pipeline/ScriptWorker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::qevo {

// The measurements of one scripted device within one pass of the scripting
// engine, run through its worker on a thread of their own. While the thread
// runs, the batch owns everything it touches.
struct DeviceBatch {
    std::string alias;
    TransformCallInfo info;  // the record of the device; `valid` is set per measurement
    std::vector<TransformedMeasurementEvent> events;  // changed in place by the script
    std::string content;
    std::uint64_t generation = 0;  // of the script the batch was made for
    std::shared_ptr<ScriptLog> log;
    int failuresBefore = 0;
    std::unique_ptr<ScriptWorker> worker;
    bool workerLoaded = false;
    // Results, read by the engine thread once the thread is joined.
    std::optional<nlohmann::json> units;  // the last usable units a call returned
    int failures = 0;                     // limit errors, missed deadlines, a dead worker
    bool installable = true;              // cleared when the script loads without a transform function
    bool done = false;                    // under the engine's queue lock
    std::uint64_t launched = 0;           // batches done together go out in the order they began
    std::thread thread;

    // On the batch's own thread, outside every lock: the device's measurements
    // through its worker, each call within `callDeadline`; the calls stop once
    // the script has failed `maxFailures` times in all or a stop is requested.
    void run(std::chrono::milliseconds callDeadline, int maxFailures, const std::atomic<bool>& stopRequested);
};

}  // namespace veltra::qevo
