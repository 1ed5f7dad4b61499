#pragma once

#include "knobwatch/StoppableTask.h"

#include <string>

namespace knob {

class ILed {
public:
    virtual ~ILed() = default;
    // 0 Hz: steady on; otherwise blinking at that frequency.
    virtual void start(unsigned frequencyHz) = 0;
    // Switches the LED off; returns once its task has ended.
    virtual void stop() = 0;
};

// An LED behind a sysfs brightness file, driven by a task of its own that writes
// the single characters "1" and "0" to the open file.
class SysfsLed final : public ILed {
public:
    explicit SysfsLed(std::string path);
    ~SysfsLed() override;
    SysfsLed(const SysfsLed&) = delete;
    SysfsLed& operator=(const SysfsLed&) = delete;

    void start(unsigned frequencyHz) override;
    void stop() override;

private:
    void run(unsigned frequencyHz);

    std::string path_;
    StoppableTask task_;  // last: it ends before the members it uses go
};

}  // namespace knob
