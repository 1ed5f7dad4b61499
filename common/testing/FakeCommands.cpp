/*
 * Builds a directory of small shell scripts that stand in for real programs and log how they were
 * called. Each generated script finds its data through its own `$0`, so its log, canned output and
 * exit code sit beside it under the same base name. The tests reach the scripts by putting the
 * directory first in PATH, then read the logs back as argument lists. The log format is shared
 * between `recordLine`, which writes it in shell, and `readCalls`, which parses it, so the two
 * must change together.
 */
#include "common/testing/FakeCommands.h"

#include "common/testing/TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veltra::testing {

namespace {

// The call is logged first, then standard input is drained unless it is a terminal, then `action`
// runs, so an action can already rely on both records. Output, error and exit code are read from
// files at run time.
std::string fakeScript(const std::string& name, const std::string& action = "") {
    return "#!/bin/sh\n"
           "dir=$(dirname \"$0\")\n" +
           FakeCommands::recordLine("$dir/" + name + ".calls") +
           "[ -t 0 ] || cat >> \"$dir/" + name + ".stdin\"\n" +
           (action.empty() ? std::string() : action + "\n") +
           "cat \"$dir/" + name + ".out\"\n"
           "cat \"$dir/" + name + ".err\" >&2\n"
           "exit \"$(cat \"$dir/" + name + ".rc\")\"\n";
}

// Drops a leading `-n`, exports NAME=value words, then strips any directory: `sudo -n A=1
// /usr/bin/foo x` runs `$dir/foo x` with A set. A name without a fake ends with 127 instead of
// reaching the real program.
std::string sudoScript() {
    return "#!/bin/sh\n"
           "dir=$(dirname \"$0\")\n" +
           FakeCommands::recordLine("$dir/sudo.calls") +
           "[ \"$1\" = -n ] && shift\n"
           "while [ $# -gt 0 ]; do case \"$1\" in *=*) export \"$1\"; shift ;; *) break ;; esac; done\n"
           "case \"$1\" in */*) name=$(basename \"$1\") ;; *) name=$1 ;; esac\n"
           "shift\n"
           "if [ -z \"$name\" ] || [ ! -x \"$dir/$name\" ]; then echo \"sudo: $name is not faked\" >&2; exit 127; fi\n"
           "exec \"$dir/$name\" \"$@\"\n";
}

}  // namespace

FakeCommands::FakeCommands(const std::filesystem::path& directory) : directory_(directory.string()) {
    std::filesystem::create_directories(directory_);
    writeScript("sudo", sudoScript());
}

FakeCommands::~FakeCommands() {
    if (!savedPath_.empty()) {
        ::setenv("PATH", savedPath_.c_str(), 1);
    }
}

std::string FakeCommands::path() const {
    const char* current = std::getenv("PATH");
    return directory_ + ":" + (current ? current : "/usr/bin:/bin");
}

void FakeCommands::usePath() {
    const char* current = std::getenv("PATH");
    savedPath_ = current ? current : "/usr/bin:/bin";
    ::setenv("PATH", path().c_str(), 1);
}

// The script comes last because it reads the three data files as soon as it is run.
void FakeCommands::add(const std::string& name, const std::string& output, int exitCode, const std::string& error) {
    writeText(name + ".out", output);
    writeText(name + ".err", error);
    writeText(name + ".rc", std::to_string(exitCode));
    writeScript(name, fakeScript(name));
}

void FakeCommands::addWithAction(const std::string& name, const std::string& action, const std::string& output,
                                 int exitCode) {
    add(name, output, exitCode);
    writeScript(name, fakeScript(name, action));
}

// `body` may use `$dir`, but must produce its own output and exit status; standard input is not
// recorded.
void FakeCommands::addScript(const std::string& name, const std::string& body) {
    writeScript(name, "#!/bin/sh\ndir=$(dirname \"$0\")\n" + recordLine("$dir/" + name + ".calls") + body);
}

// Here the command is looked up in PATH, so programs without a fake really run.
void FakeCommands::passSudoThrough() {
    writeScript("sudo", "#!/bin/sh\ndir=$(dirname \"$0\")\n" + recordLine("$dir/sudo.calls") +
                            "[ \"$1\" = -n ] && shift\n"
                            "exec \"$@\"\n");
}

// The leading count keeps calls apart and empty arguments visible: `a "b c"` is stored as 2, a, b
// c, each ended by a NUL, and a call without arguments as just 0.
std::string FakeCommands::recordLine(const std::string& file) {
    // printf's own "\000" keeps a NUL that no shell variable could hold.
    return "printf '%s\\000' \"$#\" \"$@\" >> \"" + file + "\"\n";
}

std::vector<Argv> FakeCommands::readCalls(const std::filesystem::path& file) {
    const std::string text = readFile(file);
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            throw std::runtime_error("a call record in " + file.string() + " is cut short");
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Argv> calls;
    for (std::size_t i = 0; i < fields.size();) {
        const std::size_t count = std::stoul(fields[i]);
        // `i` is below the size, so this subtraction cannot wrap, whereas adding a huge `count` to
        // `i` could.
        if (fields.size() - i - 1 < count) {
            throw std::runtime_error("a call record in " + file.string() + " is cut short");
        }
        calls.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           fields.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
        i += 1 + count;
    }
    return calls;
}

std::vector<Argv> FakeCommands::calls(const std::string& name) const {
    return readCalls(directory_ + "/" + name + ".calls");
}

std::string FakeCommands::input(const std::string& name) const { return readFile(directory_ + "/" + name + ".stdin"); }

void FakeCommands::writeText(const std::string& file, const std::string& text) const {
    writeFile(directory_ + "/" + file, text);
}

void FakeCommands::writeScript(const std::string& name, const std::string& script) const {
    // Written beside and renamed into place: a fake replaced while a call runs
    // is never seen half-written.
    const std::string file = directory_ + "/" + name;
    const std::string temporary = file + ".new";
    {
        // The inner scope closes the stream, flushing the text before the file is made executable
        // and renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << script;
    }
    ::chmod(temporary.c_str(), 0755);
    std::filesystem::rename(temporary, file);
}

}  // namespace veltra::testing
