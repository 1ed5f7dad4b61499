#pragma once

// Reading linkvane's messages on the shared broker in end-to-end tests. Other
// programs on the machine may publish on the same topics, so tests mark their
// own instance's payloads with a script and only look at marked ones.

#include "common/testing/RawHttp.h"
#include "common/process/ChildProcess.h"
#include "common/testing/LinkvaneProcess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace apitest {

using veltra::testing::eventually;

// The payloads published on `topic` within `window` (at most `count` when given).
inline std::vector<std::string> payloadsWithin(const std::string& topic, std::chrono::seconds window, int count = 0) {
    proc::Command subscribe;
    std::string url = veltra::testing::brokerUrl();
    url.replace(0, url.find("://"), "mqtt");
    subscribe.argv = {"mosquitto_sub", "-L", url + "/" + topic, "-W", std::to_string(window.count())};
    if (count > 0) {
        subscribe.argv.insert(subscribe.argv.end(), {"-C", std::to_string(count)});
    }
    subscribe.timeout = window + std::chrono::seconds(5);
    std::istringstream lines(proc::run(subscribe).output);
    std::vector<std::string> payloads;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            payloads.push_back(line);
        }
    }
    return payloads;
}

// Where linkvane publishes the data of the simulated device on master 1 port 1.
inline const std::string kPort1DataTopic = "veltra/qevo/master1/iolink/devices/port1/data/fromdevice";

// True once that device answers through the REST API on `port`.
inline bool port1DeviceServed(int port, std::chrono::seconds limit) {
    return eventually([&] {
        return rawhttp::request(port, "GET", "/qevo/v1/devices/master1port1/identification", "",
                                "X-ROLE: ADMIN\r\n").status == 200;
    }, limit);
}

// A token no other test run uses.
inline std::string uniqueMark() {
    std::random_device random;
    return "mark-" + std::to_string(random()) + "-" + std::to_string(::getpid());
}

// A script that adds `mark` to every payload of its device.
inline std::string markingScript(const std::string& mark) {
    return "function transform(info, data)\n  data[\"markedBy\"] = \"" + mark + "\"\n  return data\nend\n";
}

// The next payload on `topic` that carries `mark`; empty when none came within `window`.
inline std::string nextMarked(const std::string& topic, const std::string& mark, std::chrono::seconds window) {
    auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& payload : payloadsWithin(topic, std::chrono::seconds(3), 5)) {
            if (payload.find(mark) != std::string::npos) {
                return payload;
            }
        }
    }
    return {};
}

}  // namespace apitest
