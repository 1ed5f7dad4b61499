#pragma once

// Test support for the certificate authority: a private directory tree, an
// owner to hand application files to, an adapter whose host name the
// test sets, a clock the test moves, and recording notice sender and store.

#include "sealkeeper/Ca.h"
#include "sealkeeper/Os.h"
#include "sealkeeper/RootCert.h"

#include "common/testing/Eventually.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sktest {

namespace fs = std::filesystem;
using namespace sealkeeper;

using veltra::testing::eventually;
using veltra::testing::readFile;
using veltra::testing::TempDir;
using veltra::testing::writeFile;

// The CA's work (key generation, openssl runs) takes long on a loaded machine.
constexpr std::chrono::seconds kCaPatience{30};

// Output and status of a fixed command line of the test (paths are temporary ones of ours).
struct Shell {
    std::string output;
    int status = -1;
};
inline Shell sh(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        result.output.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// An owner the tests hand application files to: another account when the
// tests run as root (as in CI), else our own, the only one we may give.
struct TestOwner {
    std::string user;
    std::string group;
    uid_t uid;
    gid_t gid;
};
inline TestOwner testOwner() {
    if (::geteuid() == 0) {
        return {"daemon", "daemon", 1, 1};
    }
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    return {pw ? pw->pw_name : "", gr ? gr->gr_name : "", ::geteuid(), ::getegid()};
}

class TestOs : public RealOS {
public:
    Error Hostname(std::string& name) const override {
        std::lock_guard lock(mutex_);
        name = hostname_;
        return {};
    }
    void setHostname(std::string name) {
        std::lock_guard lock(mutex_);
        hostname_ = std::move(name);
    }
    // Writes of paths ending so fail, as a full disk would.
    void failWritesEndingIn(std::string suffix) {
        std::lock_guard lock(mutex_);
        failingSuffix_ = std::move(suffix);
    }
    Error WriteFile(const std::string& path, const std::string& content, unsigned mode) const override {
        {
            std::lock_guard lock(mutex_);
            if (!failingSuffix_.empty() && path.size() >= failingSuffix_.size() &&
                path.compare(path.size() - failingSuffix_.size(), failingSuffix_.size(), failingSuffix_) == 0) {
                return errorOf("write " + path + ": no space left on device");
            }
        }
        return RealOS::WriteFile(path, content, mode);
    }

private:
    mutable std::mutex mutex_;
    std::string hostname_ = "gateway-one";
    std::string failingSuffix_;
};

// Runs with the wall clock, shifted by what the test sets.
class SettableClock : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return frozen_ ? *frozen_ : std::chrono::system_clock::now() + offset_;
    }
    void set(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mutex_);
        offset_ = t - std::chrono::system_clock::now();
        frozen_.reset();
    }
    // Stands still at `t` until set() is called.
    void freeze(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mutex_);
        frozen_ = t;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::duration offset_{};
    std::optional<std::chrono::system_clock::time_point> frozen_;
};

class RecordingNorix : public NorixClientInterface {
public:
    Error PostCertExpiredError() override { return record("expired"); }
    Error PostCertExpiresWarning(const std::string& period, const std::string& severity) override {
        return record("warning " + period + " " + severity);
    }
    Error PostNewCertNotification() override { return record("new"); }
    std::vector<std::string> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    void failPosts(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }

private:
    Error record(std::string what) {
        std::lock_guard lock(mutex_);
        if (fail_) {
            return errorOf("cannot post notifications: connection refused");
        }
        notices_.push_back(std::move(what));
        return {};
    }
    mutable std::mutex mutex_;
    std::vector<std::string> notices_;
    bool fail_ = false;
};

class MemoryNoticeStore : public NotificationSendRepo {
public:
    NotificationSend GetNotificationSend() const override {
        std::lock_guard lock(mutex_);
        return flags_;
    }
    Error SendMonth() override { return set(&NotificationSend::Month); }
    Error SendWeek() override { return set(&NotificationSend::Week); }
    Error SendDay() override { return set(&NotificationSend::Day); }
    Error SendExpired() override { return set(&NotificationSend::Expired); }
    Error Reset() override {
        std::lock_guard lock(mutex_);
        flags_ = {};
        return {};
    }

private:
    Error set(bool NotificationSend::*flag) {
        std::lock_guard lock(mutex_);
        flags_.*flag = true;
        return {};
    }
    mutable std::mutex mutex_;
    NotificationSend flags_;
};

// A CA over a private tree: <root>/ca for the CA files, <root>/cr for requests.
struct CaWorld {
    explicit CaWorld(const std::string& tag) : home("sealkeeper-" + tag), root(home.path()) {
        fs::create_directories(root / "cr");
        config.Path = (root / "ca").string();
        config.PkeyFile = "rootca.pkey";
        config.CertFile = "rootca.crt";
        config.CrlFile = "rootca.crl";
        config.CertificateRequestPath = (root / "cr").string();
        config.rootCert = std::make_shared<RootCertificateImpl>(os);
        config.crl = std::make_shared<Crl>(os);
    }
    ~CaWorld() { ca.reset(); }
    Impl& make(NotificationSendRepo& store) {
        const Error err = NewCA(config, norix, store, CaCollaborators(os, clock), ca);
        EXPECT_FALSE(err) << *err;
        return *ca;
    }
    Impl& make() { return make(memoryStore); }
    CertificateRequestUtils& requestUtils() { return ca->requestUtils(); }
    fs::path caFile(const std::string& name) const { return root / "ca" / name; }

    TempDir home;
    fs::path root;
    TestOs os;
    SettableClock clock;
    RecordingNorix norix;
    MemoryNoticeStore memoryStore;
    CAconfig config;
    std::unique_ptr<Impl> ca;
};

}  // namespace sktest
