#pragma once

// Stand-ins for the gateway's hardware: a pseudo-terminal in raw mode as the
// button's input event device, plain files or FIFOs as LED brightness files,
// small scripts as actions.

#include "knobwatch/Config.h"
#include "knobwatch/Led.h"

#include "common/testing/Eventually.h"
#include "common/testing/TempDir.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace knobtest {

inline constexpr std::uint16_t kEvKey = 1;
inline constexpr std::uint16_t kButtonCode = 148;

// The button: writes real 24-byte input_event records into a pty whose other
// end the daemon opens as its event node.
class PtyButton {
public:
    PtyButton();
    ~PtyButton();
    const std::string& node() const { return node_; }

    void send(std::uint16_t type, std::uint16_t code, std::int32_t value);
    void down() { send(kEvKey, kButtonCode, 1); }
    void up() { send(kEvKey, kButtonCode, 0); }
    // Down, auto-repeat events while held, up.
    void press(std::chrono::milliseconds held);
    // Closes the other end, as a terminal that goes away: the node hangs up.
    void hangUp();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string node_;
};

// An LED file whose every write is timestamped: a FIFO read by a thread.
class RecordingLedFile {
public:
    explicit RecordingLedFile(const std::filesystem::path& path);
    ~RecordingLedFile();
    struct Write {
        char level;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Write> writes() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
    std::thread reader_;
};

// A temporary tree with four plain LED files and action scripts.
class Tree {
public:
    Tree();
    const std::filesystem::path& root() const { return root_.path(); }
    std::string led(const std::string& name) const { return (root_ / ("led-" + name)).string(); }
    std::string ledHistory(const std::string& name) const;
    // A script that appends its name to "ran" and exits with `status`
    // (or sleeps for `sleepSeconds` first).
    std::string script(const std::string& name, int status = 0, int sleepSeconds = 0) const;
    std::vector<std::string> ran() const;
    knob::Config config(const std::string& node) const;
    // `config` as the daemon's JSON file in the tree; returns its path.
    std::string writeConfig(const knob::Config& config) const;
    // A script that writes its process id to "<name>.pid" and that of a child
    // it starts to "<name>.child", then waits for that child (a minute).
    std::string groupScript(const std::string& name) const;
    pid_t pidFrom(const std::string& file) const;

private:
    veltra::testing::TempDir root_{"knobwatch-test"};
};

// Collects the daemon's log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Whether a process has ended (a zombie counts as ended).
bool processGone(pid_t pid);

using veltra::testing::eventually;

}  // namespace knobtest
