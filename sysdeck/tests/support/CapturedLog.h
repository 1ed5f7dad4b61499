/*
 * Swaps spdlog's process-wide default logger for one that writes to an in-memory sink, and puts
 * the earlier logger back on destruction. Queries copy the stored lines under the sink's mutex and
 * search that copy.
 */
#pragma once

// Captures what the default logger writes while it lives, for tests that pin
// log lines. Safe to read while server threads log.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sysdecktest {

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<Sink>()) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        // A new spdlog logger starts at info, so debug and trace lines would be dropped without
        // this.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // Overlapping instances must end in reverse order, or a captured logger is put back as the
    // default.
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Line> lines() const { return sink_->lines(); }
    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Counts matching lines, not occurrences: "a a" searched for "a" adds 1.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        // base_sink already holds mutex_ here; locking it again would deadlock.
        void sink_it_(const spdlog::details::log_msg& message) override {
            // The payload is a view valid just for this call, hence the copy.
            lines_.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace sysdecktest
