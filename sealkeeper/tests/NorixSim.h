#pragma once

// Runs the norix stand-in on a free port for a test.

#include "common/testing/SpawnedProcess.h"
#include "sealkeeper/tests/CaTestSupport.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace sktest {

class NorixSim {
public:
    NorixSim(const fs::path& dir, const std::vector<std::string>& args = {}) : log_(dir / "norix-sim.log") {
        std::vector<std::string> all{"--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(process_.start(std::string(LV_BINARY_DIR) + "/bin/norix-sim", all, {}, log_.string()));
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = readFile(log_);
            const auto at = text.find("listening on 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = std::stoi(text.substr(at + 23));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        EXPECT_NE(port_, 0) << readFile(log_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/norix/v1"; }
    int port() const { return port_; }
    // Every post it received, as it recorded them.
    nlohmann::json received() const {
        const Shell list = sh("curl -s " + url() + "/notifications");
        return nlohmann::json::parse(list.output, nullptr, false);
    }

private:
    fs::path log_;
    proctest::SpawnedProcess process_;
    int port_ = 0;
};

}  // namespace sktest
