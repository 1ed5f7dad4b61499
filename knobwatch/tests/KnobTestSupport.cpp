#include "knobwatch/tests/KnobTestSupport.h"

#include "knobwatch/Log.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace knobtest {

PtyButton::PtyButton() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    node_ = ::ptsname(master_);
    // Raw, and a read returns only whole records, as an event device does.
    slave_ = ::open(node_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    mode.c_cc[VMIN] = 24;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(slave_, TCSANOW, &mode);
}

PtyButton::~PtyButton() {
    ::close(slave_);
    hangUp();
}

void PtyButton::send(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    unsigned char record[24] = {};
    const std::uint64_t seconds = 1719908765;
    std::memcpy(record, &seconds, sizeof seconds);
    std::memcpy(record + 16, &type, sizeof type);
    std::memcpy(record + 18, &code, sizeof code);
    std::memcpy(record + 20, &value, sizeof value);
    if (::write(master_, record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        throw std::runtime_error("short write to the pseudo-terminal");
    }
}

void PtyButton::press(std::chrono::milliseconds held) {
    const auto until = std::chrono::steady_clock::now() + held;
    down();
    // The kernel repeats a held key; other keys of the device may report too.
    while (std::chrono::steady_clock::now() + std::chrono::milliseconds(40) < until) {
        // Shorter than the 40 ms margin of the loop, so a repeat does not normally hold back the
        // key-up: 60 ms held gives one round at 0 ms, and at 33 ms the test 73 < 60 ends the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        send(kEvKey, kButtonCode, 2);
        // A key-up of another key; it would end the press early if the daemon looked at the value
        // without the code.
        send(kEvKey, kButtonCode + 1, 0);
    }
    std::this_thread::sleep_until(until);
    up();
}

void PtyButton::hangUp() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

RecordingLedFile::RecordingLedFile(const std::filesystem::path& path) : path_(path.string()) {
    ::mkfifo(path_.c_str(), 0600);
    // Open our end without blocking, so the LED's open for writing finds a reader.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    reader_ = std::thread([this] {
        while (!done_) {
            pollfd fds{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop notice done_ when nothing is written.
            if (::poll(&fds, 1, 20) <= 0) {
                continue;
            }
            char buffer[64];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            const auto now = std::chrono::steady_clock::now();
            if (n <= 0) {
                // No writer at the moment: a closed LED looks like end of file.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                writes_.push_back({buffer[i], now});
            }
        }
    });
}

RecordingLedFile::~RecordingLedFile() {
    done_ = true;
    reader_.join();
    ::close(fd_);
}

std::vector<RecordingLedFile::Write> RecordingLedFile::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

Tree::Tree() {
    for (const char* name : {"success", "failure", "ssh", "reset"}) {
        std::ofstream(led(name));
    }
}

std::string Tree::ledHistory(const std::string& name) const {
    std::ifstream in(led(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Tree::script(const std::string& name, int status, int sleepSeconds) const {
    const auto path = root_ / name;
    std::ofstream out(path);
    out << "#!/bin/sh\n";
    // The sleep precedes the note in ran, so a script ended while it sleeps leaves no trace there.
    if (sleepSeconds > 0) {
        out << "sleep " << sleepSeconds << "\n";
    }
    out << "echo " << name << " >> '" << (root_ / "ran").string() << "'\n";
    out << "echo output of " << name << "\n";
    out << "exit " << status << "\n";
    // Linux refuses to run a file that is still open for writing, so it is closed before the path
    // is handed out.
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

std::vector<std::string> Tree::ran() const {
    // Before the first script has run the file does not exist, and the loop yields an empty list.
    std::ifstream in(root_ / "ran");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        names.push_back(line);
    }
    return names;
}

knob::Config Tree::config(const std::string& node) const {
    knob::Config config;
    config.event = {node, static_cast<std::uint8_t>(kEvKey), static_cast<std::uint8_t>(kButtonCode)};
    config.led = {led("success"), led("failure"), led("ssh"), led("reset")};
    config.actions = {{true, script("ssh"), false}, {true, script("network"), false}, {true, script("factory"), false}};
    return config;
}

std::string Tree::writeConfig(const knob::Config& config) const {
    nlohmann::json actions = nlohmann::json::array();
    for (const knob::Action& action : config.actions) {
        actions.push_back({{"enabled", action.enabled}, {"cmd", action.cmd}, {"reboot", action.reboot}});
    }
    const nlohmann::json file = {
        {"event", {{"node", config.event.node}, {"type", config.event.type}, {"code", config.event.code}}},
        {"led",
         {{"success", config.led.success}, {"failure", config.led.failure}, {"ssh", config.led.ssh},
          {"reset", config.led.reset}}},
        {"actions", actions},
    };
    const auto path = root_ / "config.json";
    std::ofstream(path) << file.dump(2);
    return path.string();
}

std::string Tree::groupScript(const std::string& name) const {
    const auto path = root_ / name;
    const std::string base = (root_ / name).string();
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "echo $$ > '" << base << ".pid.tmp' && mv '" << base << ".pid.tmp' '" << base << ".pid'\n"
        << "sleep 60 &\n"
        << "echo $! > '" << base << ".child.tmp' && mv '" << base << ".child.tmp' '" << base << ".child'\n"
        << "wait\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

pid_t Tree::pidFrom(const std::string& file) const {
    std::ifstream in(root_ / file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    // "pid (comm) S ...": the state follows the last parenthesis.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

LogCapture::LogCapture() {
    knob::setLogSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        text_ += line;
    });
}

// The sink holds this object's address, so it is removed before the members go.
LogCapture::~LogCapture() { knob::setLogSink({}); }

std::string LogCapture::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

}  // namespace knobtest
