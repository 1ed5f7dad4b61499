#include "sealkeeper/Ca.h"

#include "sealkeeper/RootCert.h"

#include "services/skeleton/Log.h"

#include <chrono>

namespace sealkeeper {

namespace {

constexpr const char* kCheckOpen = "++++++++++++++++++++++++ Check Certificates ++++++++++++++++++++++++++++++";
constexpr const char* kCheckClose = "------------------------ Check Certificates ------------------------------";

}  // namespace

Impl::Impl(const CAconfig& config, NorixClientInterface& ncapiIn, NotificationSendRepo& dbIn,
           const CaCollaborators& with)
    : cfg(config),
      ncapi(ncapiIn),
      db(dbIn),
      caOs_(with.caOs),
      caUtils_(with.caUtilsOs, with.clock),
      requestUtils_(with.requestUtilsOs, caUtils_),
      processors_(with.procOs, with.procHelperOs, caUtils_, requestUtils_, tasks_) {}

// Joining in the destructor's body ends the restart tasks while all members still exist.
Impl::~Impl() { tasks_.joinAll(); }

Error NewCA(const CAconfig& config, NorixClientInterface& ncapi, NotificationSendRepo& db,
            const CaCollaborators& with, std::unique_ptr<Impl>& ca) {
    Error err;
    if (with.caOs.IsPathNotExisting(config.Path)) {
        skeleton::log::info("CA: Path: {} does not exist, try to create", config.Path);
        err = with.caOs.MkdirAll(config.Path, 0777);
        if (err) {
            skeleton::log::error("{}", *err);
        }
    } else {
        skeleton::log::info("CA: Path: {}", config.Path);
    }
    ca = std::make_unique<Impl>(config, ncapi, db, with);
    return err;
}

// Clearing the marks lets the new certificate have its own warnings later. A failed reset is only
// logged, and the notice still goes out.
void Impl::PostNewCertNotification() {
    if (Error err = db.Reset()) {
        skeleton::log::with({skeleton::log::err(*err)}).error("could not reset db");
    }
    (void)ncapi.PostNewCertNotification();
}

Error Impl::renew(const RestartReleasePtr& release) {
    // Counted rather than flagged: if restarts of one run are still going (1) and a second run
    // starts (2), the end of the first leaves 1 and IsRenewing stays true. The failure path below
    // counts down itself because no guard exists yet.
    processing.fetch_add(1);
    if (Error err = processors_.ProcessRootCa(*this)) {
        processing.fetch_sub(1);
        return err;
    }
    // The run ends when this guard's last copy, held by the restart tasks, goes.
    RunGuard run(nullptr, [runs = processingRuns](void*) { runs->fetch_sub(1); });
    const Error err = processors_.ProcessCertificateRequests(release, run, cfg);
    if (err) {
        skeleton::log::with({skeleton::log::err(*err)}).error("can not read certificate requests");
    }
    return err;
}

Error Impl::RenewIfNecessary() {
    // The mutex is not recursive, so renew and what it calls back, such as
    // PostNewCertNotification, must not lock it again.
    std::lock_guard lock(caLock);
    skeleton::log::info(kCheckOpen);
    const Error err = renew(nullptr);
    skeleton::log::info(kCheckClose);
    return err;
}

Error Impl::RenewRootCA(const RestartReleasePtr& release) {
    std::lock_guard lock(caLock);
    skeleton::log::info("++++++++++++++++++++++++ Renew Root CA ++++++++++++++++++++++++++++++");
    // A missing certificate alone makes NoRootCertificateExisting true, so this removal has to
    // succeed. A key that cannot be removed is only logged, since a newly made root replaces that
    // file anyway.
    if (Error err = caOs_.Remove(cfg.certPath())) {
        return err;
    }
    if (Error err = caOs_.Remove(cfg.pkeyPath())) {
        skeleton::log::with({skeleton::log::err(*err)}).error("CA: can not delete pkey");
    }
    const Error err = renew(release);
    skeleton::log::info("------------------------ Renew Root CA ------------------------------");
    return err;
}

Error Impl::CheckCertificates() {
    using namespace std::chrono_literals;
    std::lock_guard lock(caLock);
    skeleton::log::info(kCheckOpen);
    std::chrono::system_clock::duration lifetime{};
    const Error lifetimeError = processors_.GetRootCALifetime(*this, lifetime);
    if (lifetimeError) {
        // An unreadable lifetime counts as zero and so takes the expired branch below.
        lifetime = {};
    }
    const NotificationSend sent = db.GetNotificationSend();
    constexpr auto day = 24h;
    Error posted;
    bool post = false;
    Error (NotificationSendRepo::*mark)() = nullptr;
    // The bounds are strict, so exactly 30 days already falls into the next branch. With 10 days
    // left the "one month" notice is due, with 5 days the "one week" one, each only while its mark
    // is unset.
    if (lifetime > 30 * day) {
        return {};
    } else if (lifetime > 7 * day) {
        if (!sent.Month) {
            post = true;
            posted = ncapi.PostCertExpiresWarning("one month", "maintenance");
            mark = &NotificationSendRepo::SendMonth;
        }
    } else if (lifetime > day) {
        if (!sent.Week) {
            post = true;
            posted = ncapi.PostCertExpiresWarning("one week", "inspect");
            mark = &NotificationSendRepo::SendWeek;
        }
    } else if (lifetime > 0s) {
        if (!sent.Day) {
            post = true;
            posted = ncapi.PostCertExpiresWarning("one day", "warning");
            mark = &NotificationSendRepo::SendDay;
        }
    } else if (!sent.Expired) {
        post = true;
        posted = ncapi.PostCertExpiredError();
        mark = &NotificationSendRepo::SendExpired;
    }
    if (post) {
        // The mark is set only after a successful post, so a failed notice is tried again at the
        // next check.
        if (posted) {
            return posted;
        }
        if (Error err = (db.*mark)()) {
            return err;
        }
    }
    skeleton::log::info(kCheckClose);
    // The lifetime error is returned only when no notice was posted in this call, that is, when
    // the expired mark was already set.
    return post ? Error{} : lifetimeError;
}

}  // namespace sealkeeper
