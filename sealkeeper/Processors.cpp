/*
 * Brings the root CA in order, then serves the applications' certificate requests against it.
 * ProcessRootCa loads the certificate and CRL into holders that copies of the config share, and
 * App reads the root from there, so the root step has to come first. Requests pass from
 * ProcessCertificateRequests through CertificateRequest to App, which reports whether anything was
 * made. Restart commands then run on threads of their own, so a slow one does not delay the
 * remaining requests.
 */
#include "sealkeeper/Processors.h"

#include "sealkeeper/RootCert.h"

#include "common/process/ChildProcess.h"

#include "services/skeleton/Log.h"

namespace sealkeeper {

void RestartRelease::release() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake-up between its
        // check and its sleep. Several restart tasks may share one release, so all are notified.
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void RestartRelease::wait() const {
    std::unique_lock lock(mutex_);
    // Returns at once when already released or past the deadline. The result is ignored because
    // either ending lets the restart go ahead.
    changed_.wait_until(lock, deadline_, [this] { return released_; });
}

RestartTasks::~RestartTasks() { joinAll(); }

void RestartTasks::start(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.reapFinished();
    threads_.start(std::move(task));
}

void RestartTasks::joinAll() {
    veltra::threads::FinishingThreads threads;
    {
        // The threads are taken out under the lock but joined without it, so start() is not
        // blocked while long commands finish. Tasks started after this point are not in the batch.
        std::lock_guard lock(mutex_);
        threads = threads_.takeAll();
    }
    threads.joinAll();
}

// A failure to add the CRL does not stop the run by itself, but a CRL that then fails to load
// does. The notice goes out only after a root was generated successfully.
Error ProcessorsImpl::ProcessRootCa(ProcessorsCA& ca) const {
    CAconfig& config = ca.GetConfig();
    std::string hostname;
    if (Error err = procOs_.Hostname(hostname)) {
        return err;
    }
    skeleton::log::info("CA: Hostname: {}", hostname);
    config.hostname = hostname;

    (void)caUtils_.AddCRLIfNotPresent(config);

    if (caUtils_.NoRootCertificateExisting(config)) {
        skeleton::log::info("CA: no Root CA found, try to create new one...");
        if (Error err = caUtils_.GenerateRootCertificate(hostname, config)) {
            return err;
        }
        ca.PostNewCertNotification();
    }
    const auto load = [&config]() -> Error {
        if (Error err = config.rootCert->LoadFromFile(config.certPath())) {
            return err;
        }
        return config.crl->LoadFromFile(config.crlPath());
    };
    if (Error err = load()) {
        return err;
    }
    if (caUtils_.HasCertificateWrongCN(config.rootCert->GetX509().get(), hostname)) {
        skeleton::log::info("CA: recreate root ca");
        if (Error err = caUtils_.GenerateRootCertificate(hostname, config)) {
            return err;
        }
        ca.PostNewCertNotification();
        // The holders still have the replaced root, so both files are loaded again. The name is
        // not checked a second time, which limits this branch to one regeneration.
        if (Error err = load()) {
            return err;
        }
    }
    return {};
}

Error ProcessorsImpl::GetRootCALifetime(ProcessorsCA& ca, std::chrono::system_clock::duration& lifetime) const {
    CAconfig& config = ca.GetConfig();
    if (caUtils_.NoRootCertificateExisting(config)) {
        return errorOf("no root ca");
    }
    if (Error err = config.rootCert->LoadFromFile(config.certPath())) {
        return err;
    }
    const auto cert = config.rootCert->GetX509();
    // Negative once the root has expired: an end two hours ago gives minus two hours. The local
    // cert keeps the object alive that the notAfter pointer points into.
    lifetime = ossl::toTimePoint(X509_get0_notAfter(cert.get())) - caUtils_.clock().now();
    return {};
}

Error ProcessorsImpl::ProcessCertificateRequests(const RestartReleasePtr& release, const RunGuard& run,
                                                 CAconfig config) const {
    // config is a copy, so the added slash stays local to this run.
    config.CertificateRequestPath = withTrailingSlash(config.CertificateRequestPath);
    std::vector<LoadedRequest> requests;
    // A request must never make us write over the CA's own files or the requests and templates.
    const std::vector<std::string> protectedDirs{config.Path, config.CertificateRequestPath};
    if (Error err = requestUtils_.CertificateRequestsFromDir(config.CertificateRequestPath, protectedDirs, requests)) {
        skeleton::log::error("can not read certificate requests {}", *err);
        return err;
    }
    // One request that fails is that request's matter: the others are still served.
    for (const auto& loaded : requests) {
        if (Error err = CertificateRequest(release, loaded.request, config, run)) {
            skeleton::log::error("CA: skipping CRF {}: {}", loaded.path, *err);
        }
    }
    return {};
}

Error ProcessorsImpl::CertificateRequest(const RestartReleasePtr& release,
                                         const sealkeeper::CertificateRequest& request, const CAconfig& config,
                                         const RunGuard& run) const {
    for (const auto& app : request.app) {
        skeleton::log::info("certificate request app {}", app.name);
        bool restartNeeded = false;
        const Error err = App(app, config, restartNeeded);
        // Looked at before the error: if an application's first certificate was made and its
        // second failed, it still needs its restart. The error then ends this request, leaving its
        // later applications unserved.
        if (restartNeeded) {
            // The command is copied because the request may be gone when the task runs, and the
            // copy of run keeps the run open until then. this is a bare pointer, so the object
            // must outlive its tasks.
            tasks_.start([this, release, run, command = app.restartCommand] { restart(release, command); });
        } else {
            skeleton::log::info("no app restart needed");
        }
        if (err) {
            return err;
        }
    }
    return {};
}

Error ProcessorsImpl::App(const sealkeeper::App& app, const CAconfig& config, bool& restartNeeded) const {
    const ossl::SharedX509 root = config.rootCert->GetX509();
    // Checked again here: a link may have been put in place since the request was read.
    const std::vector<std::string> protectedDirs{config.Path, withTrailingSlash(config.CertificateRequestPath)};
    for (const auto& entry : app.certificates) {
        AppOutputs outputs;
        if (Error err = requestUtils_.OpenOutputs(entry, protectedDirs, outputs)) {
            skeleton::log::error("CA: {}", *err);
            return err;
        }
        if (requestUtils_.NoValidAppCertificate(entry, outputs, root.get())) {
            skeleton::log::info("CA: (re)creating certificate {}", entry.files.certificate.file);
            if (Error err = requestUtils_.CreateAppCertificate(entry, outputs, config)) {
                return err;
            }
            // Set only after a success and never cleared here, so the caller has to start it at
            // false.
            restartNeeded = true;
        }
    }
    return {};
}

void ProcessorsImpl::restart(const RestartReleasePtr& release, const std::string& command) const {
    if (release) {
        release->wait();
    }
    skeleton::log::info("RST exec: {}", command);
    std::vector<std::string> pieces = proc::splitCommandLine(command);
    // The first piece is the program and the rest are its arguments.
    const std::string program = pieces.front();
    pieces.erase(pieces.begin());
    const proc::Result result = helperOs_.Execute(program, pieces);
    if (!result.output.empty()) {
        skeleton::log::info("RST result:{}", result.output);
    }
    // No caller is waiting for a result, so a failure is only logged.
    if (const auto failed = proc::failure(result)) {
        skeleton::log::error("RST error: {}", *failed);
    }
}

}  // namespace sealkeeper
