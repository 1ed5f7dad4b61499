#pragma once

// One renewal run: the root CA and CRL brought in order and loaded, then
// every request file's certificates checked and re-made, and the restart
// commands of the applications that got new ones.

#include "common/threads/FinishingThreads.h"
#include "sealkeeper/CaUtils.h"
#include "sealkeeper/CertificateRequestUtils.h"
#include "sealkeeper/Os.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace sealkeeper {

// What the root CA step needs of the CA object.
class ProcessorsCA {
public:
    virtual ~ProcessorsCA() = default;
    virtual CAconfig& GetConfig() = 0;
    virtual void PostNewCertNotification() = 0;
};

// Handed down by a REST renewal: its restart commands wait until the answer
// has been written (release) or the deadline has passed, whichever is first.
class RestartRelease {
public:
    explicit RestartRelease(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
    void release();
    void wait() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

using RestartReleasePtr = std::shared_ptr<RestartRelease>;
// Held by the renewal and by each of its restart tasks; when the last copy
// goes, the run has ended.
using RunGuard = std::shared_ptr<void>;

// Threads that outlive the call that started them; finished ones are joined
// when the next one starts, the rest when the owner goes.
class RestartTasks {
public:
    RestartTasks() = default;
    ~RestartTasks();
    RestartTasks(const RestartTasks&) = delete;
    RestartTasks& operator=(const RestartTasks&) = delete;
    void start(std::function<void()> task);
    void joinAll();

private:
    std::mutex mutex_;
    veltra::threads::FinishingThreads threads_;
};

class ProcessorsImpl {
public:
    ProcessorsImpl(const ProcOs& procOs, const ProcHelperOs& helperOs, const CaUtilsImplementation& caUtils,
                   const CertificateRequestUtils& requestUtils, RestartTasks& tasks)
        : procOs_(procOs), helperOs_(helperOs), caUtils_(caUtils), requestUtils_(requestUtils), tasks_(tasks) {}

    Error ProcessRootCa(ProcessorsCA& ca) const;
    Error GetRootCALifetime(ProcessorsCA& ca, std::chrono::system_clock::duration& lifetime) const;
    Error ProcessCertificateRequests(const RestartReleasePtr& release, const RunGuard& run, CAconfig config) const;

    // prochelper: the applications of one request file, in order.
    Error CertificateRequest(const RestartReleasePtr& release, const sealkeeper::CertificateRequest& request,
                             const CAconfig& config, const RunGuard& run) const;
    // procapp: the certificates of one application; `restartNeeded` tells
    // whether any was made.
    Error App(const sealkeeper::App& app, const CAconfig& config, bool& restartNeeded) const;

private:
    void restart(const RestartReleasePtr& release, const std::string& command) const;

    const ProcOs& procOs_;
    const ProcHelperOs& helperOs_;
    const CaUtilsImplementation& caUtils_;
    const CertificateRequestUtils& requestUtils_;
    RestartTasks& tasks_;
};

}  // namespace sealkeeper
