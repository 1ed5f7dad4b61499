#pragma once

// A directory of fake commands for a test, put first on PATH or named by full
// path. A fake records each call and answers from its fixture: standard output,
// standard error and exit code. It never runs anything of the machine. A call is
// recorded as its argument count and then every argument, each ended by a NUL
// byte, so an argument holding a space, a tab or a newline stays one argument
// and two arguments never read as one.
//
// The fake "sudo" records its call too and then runs the command it was given,
// which must itself be a fake ("-n" is expected first and skipped, VAR=value
// words before the command are put in its environment); a command that is not
// faked fails with 127. passSudoThrough() makes it run the real command instead.

#include <filesystem>
#include <string>
#include <vector>

namespace veltra::testing {

using Argv = std::vector<std::string>;

class FakeCommands {
public:
    // Call usePath() to put the directory first on this process's PATH.
    explicit FakeCommands(const std::filesystem::path& directory);
    ~FakeCommands();
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    const std::string& directory() const { return directory_; }
    // The full path of the fake `name`.
    std::string program(const std::string& name) const { return directory_ + "/" + name; }
    // PATH with the fakes first, for a child's environment.
    std::string path() const;
    void usePath();

    // Adds (or replaces) the fake `name` with its fixture.
    void add(const std::string& name, const std::string& output = "", int exitCode = 0, const std::string& error = "");
    // Like add(), and once the call is recorded it runs `action`, a fixed
    // shell line of the test's own that sees the call's arguments as "$@":
    // for a fake that must also make something real happen.
    void addWithAction(const std::string& name, const std::string& action, const std::string& output = "",
                       int exitCode = 0);
    // A fake that records its call and then runs `body`, a shell fragment of the
    // test's own that gives the whole answer (it sees the arguments as "$@" and
    // its own directory as "$dir").
    void addScript(const std::string& name, const std::string& body);
    // Replaces the fake "sudo" by one that records its call and runs the real command.
    void passSudoThrough();

    // The argument vectors of every call of `name`, in call order (argv[0] left out).
    std::vector<Argv> calls(const std::string& name) const;
    // Everything the calls of `name` read from standard input, one after the other.
    std::string input(const std::string& name) const;

    // The shell line that appends the call of the script it stands in ("$@") to
    // `file` in the format calls() reads: for a fake of a test's own making.
    static std::string recordLine(const std::string& file);
    // The calls recorded in `file` by recordLine().
    static std::vector<Argv> readCalls(const std::filesystem::path& file);

private:
    void writeText(const std::string& file, const std::string& text) const;
    void writeScript(const std::string& name, const std::string& script) const;

    std::string directory_;
    std::string savedPath_;
};

}  // namespace veltra::testing
