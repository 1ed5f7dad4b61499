#pragma once

// The CA object: the one owner of the certificate work. Every renewal and
// expiry check runs behind one lock; the expiry check turns the root CA's
// remaining lifetime into at most one notice per threshold.

#include "sealkeeper/CaUtils.h"
#include "sealkeeper/Clock.h"
#include "sealkeeper/CertificateRequestUtils.h"
#include "sealkeeper/Models.h"
#include "sealkeeper/Os.h"
#include "sealkeeper/Processors.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace sealkeeper {

class NorixClientInterface {
public:
    virtual ~NorixClientInterface() = default;
    virtual Error PostCertExpiredError() = 0;
    virtual Error PostCertExpiresWarning(const std::string& period, const std::string& severity) = 0;
    virtual Error PostNewCertNotification() = 0;
};

class NotificationSendRepo {
public:
    virtual ~NotificationSendRepo() = default;
    virtual NotificationSend GetNotificationSend() const = 0;
    virtual Error SendMonth() = 0;
    virtual Error SendWeek() = 0;
    virtual Error SendDay() = 0;
    virtual Error SendExpired() = 0;
    virtual Error Reset() = 0;
};

// What the trigger socket and the cyclic runner call.
class CA {
public:
    virtual ~CA() = default;
    virtual Error CheckCertificates() = 0;
    virtual Error RenewIfNecessary() = 0;
};

// What the REST API calls.
class Reneweable {
public:
    virtual ~Reneweable() = default;
    virtual bool IsRenewing() const = 0;
    virtual Error RenewRootCA(const RestartReleasePtr& release) = 0;
};

// The operating-system edges the CA object and its helpers use, each module
// seeing its own narrow interface of the one OS object, and the clock.
struct CaCollaborators {
    CaCollaborators(const RealOS& os, const Clock& clock)
        : caOs(os), caUtilsOs(os), requestUtilsOs(os), procOs(os), procHelperOs(os), clock(clock) {}

    const CaOs& caOs;
    const CaUtilsOs& caUtilsOs;
    const CertificateRequestUtilsOs& requestUtilsOs;
    const ProcOs& procOs;
    const ProcHelperOs& procHelperOs;
    const Clock& clock;
};

class Impl : public ProcessorsCA, public CA, public Reneweable {
public:
    Impl(const CAconfig& config, NorixClientInterface& ncapi, NotificationSendRepo& db, const CaCollaborators& with);
    ~Impl() override;

    CAconfig& GetConfig() override { return cfg; }
    void PostNewCertNotification() override;
    Error RenewIfNecessary() override;
    Error RenewRootCA(const RestartReleasePtr& release) override;
    // True while any renewal, or a restart command it started, is running.
    bool IsRenewing() const override { return processing.load() > 0; }
    Error CheckCertificates() override;
    // What makes the application certificates; tests watch its staged writes.
    CertificateRequestUtils& requestUtils() { return requestUtils_; }

private:
    Error renew(const RestartReleasePtr& release);

    std::mutex caLock;
    CAconfig cfg;
    NorixClientInterface& ncapi;
    // The number of renewal runs under way, so that an earlier run's restarts
    // ending never report a later run as finished.
    std::shared_ptr<std::atomic<int>> processingRuns = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& processing = *processingRuns;
    NotificationSendRepo& db;
    const CaOs& caOs_;
    CaUtilsImplementation caUtils_;
    CertificateRequestUtils requestUtils_;
    RestartTasks tasks_;
    ProcessorsImpl processors_;
};

// Creates the CA directory when missing; on failure `ca` is still made and
// the error returned.
Error NewCA(const CAconfig& config, NorixClientInterface& ncapi, NotificationSendRepo& db,
            const CaCollaborators& with, std::unique_ptr<Impl>& ca);

}  // namespace sealkeeper
