#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// Called with each chunk a stream delivers and the text collected so far for
// that stream; the callback decides what to keep (by default the chunk is appended).
using ChunkHandler = std::function<void(std::string_view chunk, std::string& collected)>;

struct Command {
    // argv[0] is the program; without a slash it is looked up in PATH. No shell
    // sees the arguments, so outside input may go in here as it stands.
    std::vector<std::string> argv;
    // Empty keeps the caller's working directory.
    std::string workingDirectory;
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Sent to the whole process group when the time-out runs out.
    int stopSignal = SIGTERM;
    // How long the group has after the stop signal before it is killed with
    // SIGKILL; a command that ignores the stop signal never outlives this.
    std::chrono::milliseconds killGrace{std::chrono::seconds(2)};
    // After the command has ended, how long descendants may hold its output
    // open without writing; then the group is killed and what it left is read.
    // A descendant that keeps writing is read until the time-out (at least this
    // long after the command's end); then the group is killed and the run
    // counts as timed out, as its output was cut.
    std::chrono::milliseconds drainLimit{std::chrono::seconds(2)};
    ChunkHandler onOutput;
    ChunkHandler onError;
    // Fed on standard input, exactly these bytes, then end of input; absent:
    // standard input is /dev/null. Secrets go here rather than into argv.
    std::optional<std::string> input;
    // Standard error goes into `output` too, interleaved in the order written.
    bool mergeErrorIntoOutput = false;
    // Told the started command's process id, which is also its process group,
    // before any output is read: a caller on another thread may stop the group.
    std::function<void(pid_t)> onStarted;

    // A command line for /bin/sh -c. Only for fixed texts of our own: never put
    // outside input into it.
    static Command shell(std::string commandLine);
};

struct Result {
    std::string output;
    std::string error;
    // Exit code when the command ended by itself, the raw wait status when a
    // signal ended it, -1 when it was still running at the time-out (or never started).
    int exitStatus = -1;
    bool timedOut = false;
    // The signal that ended the command, 0 when it exited by itself.
    int termSignal = 0;
    // Empty when the command started; otherwise why it could not.
    std::string startError;
    // The command ran, but how it ended could not be learnt: the process
    // ignores SIGCHLD (inherited from whoever started it), so the system
    // discarded the status. exitStatus is -1 then, never a success it cannot know.
    bool statusLost = false;
    // The time-out the command ran with, for the words of `failure`.
    std::chrono::milliseconds timeout{0};
};

// Runs the command in a process group of its own with no standard input (unless
// `input` is given) and
// both output streams captured, waits for it at most `timeout`, stops the group
// on time-out, and returns what it wrote. Never throws.
Result run(const Command& command);

// A configured command line split at every single blank into the program and
// its arguments, with no quoting: empty pieces stay ("a  b" is "a", "", "b").
// Never empty: "" is one empty piece.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// How a command that ran ended, in the words the programs report it with:
// empty after exit code 0, "exit status N" after another code, "signal: NAME"
// ("signal: Killed") when a signal ended it, "exit status unknown" when the
// status was lost. A command that could not start or
// ran out of time is the caller's to word (`startError`, `timedOut`).
std::string endText(const Result& result);

// Why a run did not succeed, in the one wording every program reports it
// with; nothing after exit code 0. A command that could not start gives
// `startError`, one stopped at its time-out "command did not end within N ms
// and was stopped", any other end endText.
std::optional<std::string> failure(const Result& result);

}  // namespace proc
