#pragma once

// A temporary root tree with the fake disk and service tools in <root>/bin,
// the mount table in <root>/proc/mounts and the card's node in <root>/dev.

#include "appwarden/DockerService.h"
#include "appwarden/SDCardService.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"
#include "appwarden/Utils.h"
#include "common/testing/FakeCommands.h"
#include "common/testing/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace appwarden::test {

namespace fs = std::filesystem;

class FakeRoot {
public:
    FakeRoot() {
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "proc");
        std::ofstream(root_ / "proc/mounts") << "proc /proc proc rw,nosuid 0 0\n";
        const fs::path tool = fs::path(LV_SOURCE_DIR) / "appwarden/tests/fakes/fake-tool";
        for (const char* name : {"sudo", "systemctl", "cryptsetup", "mkfs.btrfs", "mount", "umount", "chown"}) {
            fs::create_symlink(tool, root_ / "bin" / name);
        }
    }
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    const fs::path& path() const { return root_.path(); }
    std::string sudo() const { return (root_ / "bin/sudo").string(); }
    OsFileSystem fileSystem() const { return OsFileSystem(root_.string()); }

    void insertCard(const std::string& node = "mmcblk1") const { std::ofstream(root_ / "dev" / node) << ""; }
    void pullCard() const { fs::remove(root_ / "dev/mmcblk1"); }
    void setUnit(const std::string& state) const {
        fs::create_directories(root_ / "state");
        std::ofstream(root_ / "state/unit") << state << "\n";
    }
    std::string unit() const { return firstLine(root_ / "state/unit", "inactive"); }
    bool mapped() const { return fs::exists(root_ / "state/mapping"); }
    std::string mounts() const { return read(root_ / "proc/mounts"); }
    // Every later call whose command line begins with `prefix` ends with `status`.
    void failWith(int status, const std::string& prefix) const {
        std::ofstream(root_ / "fail", std::ios::app) << status << "\t" << prefix << "\n";
    }
    void clearFailures() const { fs::remove(root_ / "fail"); }
    // sudo refuses every command, as without a rule for it.
    void touchSudoDenied() const { std::ofstream(root_ / "sudo-denied") << ""; }
    void clearSudoDenied() const { fs::remove(root_ / "sudo-denied"); }

    // Every sudo call as "cmd arg ...", without "sudo -n"; key lines as "stdin <text>".
    // An argument that is empty or holds a space, a tab, a newline or a quote is
    // shown in single quotes, so one argument with a space never reads as two.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& parts : veltra::testing::FakeCommands::readCalls(root_ / "calls")) {
            const bool key = parts.size() == 2 && parts[0] == "stdin";
            std::size_t first = (parts.size() > 1 && parts[0] == "sudo" && parts[1] == "-n") ? 2 : 0;
            std::string joined;
            for (std::size_t i = first; i < parts.size(); ++i) {
                joined += (i > first ? " " : "") + (key ? parts[i] : shown(parts[i]));
            }
            out.push_back(joined);
        }
        return out;
    }
    // Adds `words` to the calls, in order with the fakes' own: for a stand-in of the test's.
    void note(const std::vector<std::string>& words) const {
        std::string record = std::to_string(words.size()) + '\0';
        for (const auto& word : words) record += word + '\0';
        std::ofstream(root_ / "calls", std::ios::app | std::ios::binary) << record;
    }
    std::string log() const { return read(root_ / "calls.log"); }
    void clearCalls() const {
        fs::remove(root_ / "calls.log");
        fs::remove(root_ / "calls");
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string shown(const std::string& argument) {
        if (!argument.empty() && argument.find_first_of(" \t\n'\"") == std::string::npos) return argument;
        std::string quoted = "'";
        for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    static std::string firstLine(const fs::path& path, const std::string& otherwise) {
        std::ifstream in(path);
        std::string line;
        return std::getline(in, line) ? line : otherwise;
    }
    veltra::testing::TempDir root_{"appwarden-root"};
};

// A UI bring-up that always succeeds, for tests about the card and the API.
class QuietPortainer final : public Portainer {
public:
    skeleton::Error Up() override { return std::nullopt; }
};

// The SD-card service and the engine switch over the fake tools, logging off.
struct CardRig {
    CardRig()
        : quiet((skeleton::log::setLevel(7), 0)),
          db(skeleton::DbConfig{root.path().string()}, "appwarden"),
          runner(root.sudo()),
          files(root.fileSystem()),
          docker(db, runner, portainer),
          sdcard(db, config, runner, files, docker) {}

    int quiet;
    FakeRoot root;
    SDCardConfig config{"/mnt/sdcard", "/dev/mmcblk1"};
    appwarden::JSONFileDb db;
    SudoCmdRunner runner;
    OsFileSystem files;
    QuietPortainer portainer;
    DockerService docker;
    SDCardService sdcard;
};

}  // namespace appwarden::test
