#pragma once

// A temporary root tree with the fake disk and service tools in <root>/bin,
// the mount table in <root>/proc/mounts and the card's node in <root>/dev.

#include "appwarden/DockerService.h"
#include "appwarden/SDCardService.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"
#include "appwarden/Utils.h"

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
        char pattern[] = "/tmp/appwarden-root-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "proc");
        std::ofstream(root_ / "proc/mounts") << "proc /proc proc rw,nosuid 0 0\n";
        const fs::path tool = fs::path(LV_SOURCE_DIR) / "appwarden/tests/fakes/fake-tool";
        for (const char* name : {"sudo", "systemctl", "cryptsetup", "mkfs.btrfs", "mount", "umount", "chown"}) {
            fs::create_symlink(tool, root_ / "bin" / name);
        }
    }
    ~FakeRoot() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    const fs::path& path() const { return root_; }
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
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream lines(read(root_ / "calls.log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::string joined;
            std::istringstream fields(line);
            std::string field;
            std::vector<std::string> parts;
            while (std::getline(fields, field, '\t')) parts.push_back(field);
            std::size_t first = (parts.size() > 1 && parts[0] == "sudo" && parts[1] == "-n") ? 2 : 0;
            for (std::size_t i = first; i < parts.size(); ++i) joined += (i > first ? " " : "") + parts[i];
            out.push_back(joined);
        }
        return out;
    }
    std::string log() const { return read(root_ / "calls.log"); }
    void clearCalls() const { fs::remove(root_ / "calls.log"); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string firstLine(const fs::path& path, const std::string& otherwise) {
        std::ifstream in(path);
        std::string line;
        return std::getline(in, line) ? line : otherwise;
    }
    fs::path root_;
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
