#include "knobwatch/Led.h"

#include "knobwatch/FileSystem.h"
#include "knobwatch/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace knob {
namespace {

void writeLevel(int fd, char level) {
    while (::write(fd, &level, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

SysfsLed::SysfsLed(std::string path) : path_(std::move(path)) {}

SysfsLed::~SysfsLed() { stop(); }

void SysfsLed::start(unsigned frequencyHz) {
    task_.start([this, frequencyHz] { run(frequencyHz); });
}

void SysfsLed::stop() { task_.stop(); }

void SysfsLed::run(unsigned frequencyHz) {
    // Neither created nor truncated: a brightness file exists or the LED is absent.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A missing LED must not end the daemon; its stop still has to return.
        logf("Can't open LED file {}: {}", path_, errorText(errno));
        task_.waitForStop();
        return;
    }
    if (frequencyHz == 0) {
        writeLevel(fd, '1');
        task_.waitForStop();
    } else {
        // Absolute deadlines: a late wake-up does not shift the rest of the pattern.
        const std::chrono::milliseconds halfPeriod(1000 / (2 * frequencyHz));
        auto next = std::chrono::steady_clock::now();
        for (char level = '1';; level = level == '1' ? '0' : '1') {
            writeLevel(fd, level);
            next += halfPeriod;
            if (task_.stopBy(next)) {
                break;
            }
        }
    }
    writeLevel(fd, '0');
    ::close(fd);
}

}  // namespace knob
