#include "services/skeleton/Log.h"

#include "common/text/QuotedText.h"
#include "common/text/TimeStamp.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace skeleton::log {

namespace {

// Until the configuration is loaded every line from debug up is written.
std::atomic<std::int8_t> minimumLevel{0};

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

// Colours are for a person at a terminal; in a file or the journal they are
// noise that every reader has to strip.
bool coloursWanted() {
    static const bool wanted = [] {
        const char* noColor = std::getenv("NO_COLOR");
        return (noColor == nullptr || *noColor == '\0') && ::isatty(STDOUT_FILENO) == 1;
    }();
    return wanted;
}

std::string_view levelColumn(Level level) {
    switch (level) {
    case Level::Trace: return "| TRACE |";
    case Level::Debug: return "| DEBUG |";
    case Level::Info: return "| INFO  |";
    case Level::Warn: return "| WARN  |";
    case Level::Error: return "| ERROR |";
    case Level::Fatal: return "| FATAL |";
    case Level::Panic: return "| PANIC |";
    case Level::Disabled: break;
    }
    return "| ???   |";
}

// The line is built before the mutex is taken, which keeps the locked part short. Writing it with
// its line break in one call under the lock stops lines of different threads from mixing, and the
// flush gets it out even if the process dies soon after.
void emitLine(Level level, std::string_view message, const std::vector<Field>& fields) {
    std::string line = formatLine(level, std::chrono::system_clock::now(), message, fields, coloursWanted());
    line += '\n';
    std::lock_guard lock(outputMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

constexpr std::string_view kReset = "\x1b[0m";

Level fromLibrary(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;  // err and critical: the library never ends the process
    }
}

// Takes the numeric threshold, where 0 is debug. Anything below it becomes trace and anything
// above 6 switches the library off, so out-of-range numbers still have a defined result.
spdlog::level::level_enum toLibrary(std::int8_t level) {
    if (level <= -1) return spdlog::level::trace;
    switch (level) {
    case 0: return spdlog::level::debug;
    case 1: return spdlog::level::info;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::err;
    case 4:
    case 5:
    case 6: return spdlog::level::critical;  // our fatal and panic lines come from our own calls only
    default: return spdlog::level::off;
    }
}

// Lines that shared libraries of ours (the HTTP layer) write through spdlog's
// default logger, written as this program's own lines.
class ServiceSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    // The base class is given a null mutex because emitLine() does the locking. write() checks the
    // level again, so the program's own threshold decides even if the library's logger lets a line
    // through.
    void sink_it_(const spdlog::details::log_msg& message) override {
        write(fromLibrary(message.level), std::string_view(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}
};

void routeLibraryLines() {
    static std::once_flag once;
    // Runs once per process, so repeated calls from setLevel() and from each HttpService do not
    // replace the logger. The logger starts at the threshold in force at that moment.
    std::call_once(once, [] {
        auto logger = std::make_shared<spdlog::logger>("service", std::make_shared<ServiceSink>());
        logger->set_level(toLibrary(minimumLevel.load()));
        spdlog::set_default_logger(std::move(logger));
    });
}

}  // namespace

// The threshold is stored first, so a logger created by the next call already starts with it; the
// last line covers the case where the logger existed before.
void setLevel(std::int8_t level) {
    minimumLevel.store(level);
    routeLibraryLines();
    spdlog::default_logger_raw()->set_level(toLibrary(level));
}

void routeLibraryLogs() { routeLibraryLines(); }
std::int8_t level() { return minimumLevel.load(); }
bool enabled(Level level) { return static_cast<std::int8_t>(level) >= minimumLevel.load(); }

Field err(std::string_view text) { return Field{"error", std::string(text), true}; }

// Builds the line without its line break: time, level column, message, then name=value pairs. An
// empty message adds no extra space. Colour codes are appended directly, while message, names and
// values go through the escaping call, so the codes added here stay intact.
std::string formatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       const std::vector<Field>& fields, bool colour) {
    std::string out;
    out.reserve(64 + message.size());
    if (colour) out += "\x1b[90m";
    out += veltra::text::localTimeStamp(when);
    if (colour) out += kReset;
    out += ' ';
    out += levelColumn(level);
    // Trace and debug messages stay in normal weight, so the more important ones stand out.
    const bool boldMessage = colour && level >= Level::Info;
    if (!message.empty()) {
        out += ' ';
        if (boldMessage) out += "\x1b[1m";
        veltra::text::appendEscapedControls(out, message);
        if (boldMessage) out += kReset;
    }
    for (const auto& field : fields) {
        out += ' ';
        if (colour) out += "\x1b[36m";
        veltra::text::appendEscapedControls(out, field.name);
        out += '=';
        if (colour) out += kReset;
        if (colour && field.isError) out += "\x1b[1m\x1b[31m";
        veltra::text::appendEscapedControls(out, field.value);
        if (colour && field.isError) out += kReset;
    }
    return out;
}

void write(Level level, std::string_view message, const std::vector<Field>& fields) {
    if (enabled(level)) {
        emitLine(level, message, fields);
    }
}

// The process ends with status 1 even when the threshold suppresses the line. The explicit flushes
// are needed because _Exit is not guaranteed to write out buffered output.
void writeFatal(std::string_view message, const std::vector<Field>& fields) {
    write(Level::Fatal, message, fields);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other tasks may still be running: end without running destructors under them.
    std::_Exit(1);
}

// Unlike a fatal line this throws, so the stack unwinds and a caller may catch it. The exception
// is thrown even when the threshold hides the line.
void writePanic(std::string_view message, const std::vector<Field>& fields) {
    write(Level::Panic, message, fields);
    throw PanicError(std::string(message));
}

namespace {

// `value` in units of 10^-digits, written with the trailing zeros of the fraction cut.
std::string decimal(std::int64_t value, int digits) {
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = std::to_string(value / scale);
    // The remainder is padded to the full number of digits before its trailing zeros are cut. For
    // 1050 with 3 digits the scale is 1000 and the fraction "050", giving "1.05"; without padding
    // it would read "1.5". The value must not be negative.
    std::string fraction = fmt::format("{:0{}}", value % scale, digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out;
}

}  // namespace

// Below one second a single unit is used: 1500 ns gives "1.5µs". From one second on, hours,
// minutes and seconds are written together: 90 seconds gives "1m30s".
std::string formatDuration(std::chrono::nanoseconds duration) {
    std::int64_t ns = duration.count();
    std::string sign;
    if (ns < 0) {
        sign = "-";
        ns = -ns;
    }
    if (ns == 0) return "0s";
    if (ns < 1'000) return sign + std::to_string(ns) + "ns";
    if (ns < 1'000'000) return sign + decimal(ns, 3) + "µs";
    if (ns < 1'000'000'000) return sign + decimal(ns, 6) + "ms";
    std::int64_t hours = ns / 3'600'000'000'000;
    std::int64_t minutes = (ns / 60'000'000'000) % 60;
    std::int64_t rest = ns % 60'000'000'000;
    std::string out = sign;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes are written whenever hours are, even at zero, so exactly one hour reads "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    return out + decimal(rest, 9) + "s";
}

}  // namespace skeleton::log
