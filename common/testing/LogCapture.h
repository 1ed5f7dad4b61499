#pragma once

// Captures what the default logger writes while it lives, at trace level, for
// tests that pin log lines. Safe to read while other threads log.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltra::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Line> lines() const { return sink_->lines(); }

    // Every line as "[level] message\n".
    std::string text() const {
        std::string all;
        for (const auto& line : lines()) {
            const auto level = spdlog::level::to_string_view(line.level);
            all.append("[").append(level.data(), level.size()).append("] ").append(line.text).append("\n");
        }
        return all;
    }
    // Every message as written, each followed by "\n".
    std::string messages() const {
        std::string all;
        for (const auto& line : lines()) all.append(line.text).append("\n");
        return all;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    // The number of lines with `part` in their message.
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    void clear() { sink_->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            lines_.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace veltra::testing
