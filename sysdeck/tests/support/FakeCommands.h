#pragma once

// A directory of fake commands put first on PATH. A fake records each call
// (its arguments and its standard input) and answers from its fixture:
// standard output, standard error and exit code. It never runs anything of
// the machine. The fake "sudo" records the call too and then runs the
// command it was given, which must itself be a fake ("-n" is expected first
// and skipped, VAR=value words before the command are put in its
// environment); a command that is not faked fails with 127.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sysdecktest {

class FakeCommands {
public:
    // Call usePath() to put the directory first on this process's PATH.
    explicit FakeCommands(const std::string& directory) : directory_(directory) {
        std::filesystem::create_directories(directory_);
        writeScript("sudo", sudoScript());
    }
    ~FakeCommands() {
        if (!savedPath_.empty()) {
            ::setenv("PATH", savedPath_.c_str(), 1);
        }
    }
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    const std::string& directory() const { return directory_; }
    // PATH with the fakes first, for a child's environment.
    std::string path() const {
        const char* current = std::getenv("PATH");
        return directory_ + ":" + (current ? current : "/usr/bin:/bin");
    }
    void usePath() {
        const char* current = std::getenv("PATH");
        savedPath_ = current ? current : "/usr/bin:/bin";
        ::setenv("PATH", path().c_str(), 1);
    }

    // Adds (or replaces) the fake `name` with its fixture.
    void add(const std::string& name, const std::string& output = "", int exitCode = 0,
             const std::string& error = "") {
        writeText(name + ".out", output);
        writeText(name + ".err", error);
        writeText(name + ".rc", std::to_string(exitCode));
        writeScript(name, fakeScript(name));
    }
    // Like add(), and once the call is recorded it runs `action`, a fixed
    // shell line of the test's own that sees the call's arguments as "$@":
    // for a fake that must also make something real happen.
    void addWithAction(const std::string& name, const std::string& action, const std::string& output = "",
                       int exitCode = 0) {
        add(name, output, exitCode);
        writeScript(name, fakeScript(name, action));
    }

    // The argument vectors of every call of `name`, in call order (argv[0] left out).
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> result;
        std::ifstream in(directory_ + "/" + name + ".calls", std::ios::binary);
        std::string line;
        while (std::getline(in, line, '\n')) {
            std::vector<std::string> argv;
            std::string argument;
            std::istringstream fields(line);
            while (std::getline(fields, argument, '\x1f')) {
                argv.push_back(argument);
            }
            result.push_back(argv);
        }
        return result;
    }
    // Everything the calls of `name` read from standard input, one after the other.
    std::string input(const std::string& name) const { return readText(name + ".stdin"); }

private:
    static std::string fakeScript(const std::string& name, const std::string& action = "") {
        return "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> \"$dir/" + name + ".calls\"\n"
               "[ -t 0 ] || cat >> \"$dir/" + name + ".stdin\"\n" +
               (action.empty() ? std::string() : action + "\n") +
               "cat \"$dir/" + name + ".out\"\n"
               "cat \"$dir/" + name + ".err\" >&2\n"
               "exit \"$(cat \"$dir/" + name + ".rc\")\"\n";
    }
    static std::string sudoScript() {
        return "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> \"$dir/sudo.calls\"\n"
               "[ \"$1\" = -n ] && shift\n"
               "while [ $# -gt 0 ]; do case \"$1\" in *=*) export \"$1\"; shift ;; *) break ;; esac; done\n"
               "case \"$1\" in */*) name=$(basename \"$1\") ;; *) name=$1 ;; esac\n"
               "shift\n"
               "if [ -z \"$name\" ] || [ ! -x \"$dir/$name\" ]; then echo \"sudo: $name is not faked\" >&2; exit 127; fi\n"
               "exec \"$dir/$name\" \"$@\"\n";
    }
    void writeText(const std::string& file, const std::string& text) const {
        std::ofstream out(directory_ + "/" + file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string readText(const std::string& file) const {
        std::ifstream in(directory_ + "/" + file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeScript(const std::string& name, const std::string& script) const {
        const std::string file = directory_ + "/" + name;
        const std::string temporary = file + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << script;
        }
        ::chmod(temporary.c_str(), 0755);
        std::filesystem::rename(temporary, file);
    }

    std::string directory_;
    std::string savedPath_;
};

}  // namespace sysdecktest
