#pragma once

// The process-wide console logger of the service programs.
//
//   skeleton::log::info("Using config file: {}", path);
//   skeleton::log::with({skeleton::log::err(reason)}).error("writing config file");
//   skeleton::log::setLevel(config.Logging.Level);   // -1 trace .. 5 panic, 7 off
//
// Every line goes to standard output as
//   2024-10-16T08:10:33+02:00 | INFO  | message name=value error=text
// with the local time, the level column, the message and the attached fields.
// Colours are on when standard output is a terminal and NO_COLOR is not set
// to a non-empty text. Control
// characters in messages and values are escaped, so outside input (a request
// body, a file name) can never forge a line of its own.
//
// fatal() writes its line and ends the process with status 1; panic() writes
// its line and throws PanicError, which aborts the process unless a caller
// (the HTTP recoverer) catches it.

#include "common/text/QuotedText.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skeleton::log {

enum class Level : std::int8_t { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5, Disabled = 7 };

// Lines below `level` are dropped; every task sees the change at once. The
// level holds for lines of the libraries that log through spdlog's default
// logger (the HTTP layer) too.
void setLevel(std::int8_t level);
// Makes spdlog's default logger write this log's lines, at this log's level:
// one format and one level per program. Done by setLevel, logBanner and
// HttpService; call it before any thread logs through spdlog.
void routeLibraryLogs();
std::int8_t level();
bool enabled(Level level);

struct Field {
    std::string name;
    std::string value;
    bool isError = false;
};

// The attached error of a line, written as error=<text>.
Field err(std::string_view text);

class PanicError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One line as written: no colour codes when `colour` is false, no line end.
std::string formatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       const std::vector<Field>& fields, bool colour);

// Writes one line when `level` is enabled (fatal and panic act in any case).
void write(Level level, std::string_view message, const std::vector<Field>& fields = {});
[[noreturn]] void writeFatal(std::string_view message, const std::vector<Field>& fields = {});
[[noreturn]] void writePanic(std::string_view message, const std::vector<Field>& fields = {});

// A line with fields attached; the level is chosen by the call.
class Entry {
public:
    explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}

    template <class... A> void trace(fmt::format_string<A...> f, A&&... a) const { emit(Level::Trace, f, std::forward<A>(a)...); }
    template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::Debug, f, std::forward<A>(a)...); }
    template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::Info, f, std::forward<A>(a)...); }
    template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const { emit(Level::Warn, f, std::forward<A>(a)...); }
    template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::Error, f, std::forward<A>(a)...); }
    template <class... A> [[noreturn]] void fatal(fmt::format_string<A...> f, A&&... a) const {
        writeFatal(fmt::format(f, std::forward<A>(a)...), fields_);
    }
    template <class... A> [[noreturn]] void panic(fmt::format_string<A...> f, A&&... a) const {
        writePanic(fmt::format(f, std::forward<A>(a)...), fields_);
    }

private:
    template <class... A>
    void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
        if (enabled(level)) {
            write(level, fmt::format(f, std::forward<A>(a)...), fields_);
        }
    }
    std::vector<Field> fields_;
};

inline Entry with(std::vector<Field> fields) { return Entry(std::move(fields)); }

template <class... A> void trace(fmt::format_string<A...> f, A&&... a) { with({}).trace(f, std::forward<A>(a)...); }
template <class... A> void debug(fmt::format_string<A...> f, A&&... a) { with({}).debug(f, std::forward<A>(a)...); }
template <class... A> void info(fmt::format_string<A...> f, A&&... a) { with({}).info(f, std::forward<A>(a)...); }
template <class... A> void warn(fmt::format_string<A...> f, A&&... a) { with({}).warn(f, std::forward<A>(a)...); }
template <class... A> void error(fmt::format_string<A...> f, A&&... a) { with({}).error(f, std::forward<A>(a)...); }
template <class... A> [[noreturn]] void fatal(fmt::format_string<A...> f, A&&... a) { with({}).fatal(f, std::forward<A>(a)...); }
template <class... A> [[noreturn]] void panic(fmt::format_string<A...> f, A&&... a) { with({}).panic(f, std::forward<A>(a)...); }

// For messages that show a value exactly ("%q").
inline std::string quote(std::string_view text) { return veltra::text::quoted(text); }

// A duration with its unit the way the request log prints it: 1.503ms, 2.1s, 850µs, 12ns.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace skeleton::log
