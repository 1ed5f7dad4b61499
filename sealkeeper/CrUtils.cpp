/*
 * Reads certificate requests from a directory, tells whether an application's key and certificate
 * are still usable, and makes a new pair when asked. Requests pass through
 * CertificateRequestsFromDir, which drops unusable ones; NoValidAppCertificate then judges an
 * entry, and CreateAppCertificate replaces its files. Output paths go through outputDirectory both
 * on reading and again before writing, to keep them out of the protected directories. New files
 * are staged beside their targets and renamed at the end, so a failed run leaves the old files in
 * place until that point.
 */
#include "sealkeeper/CrUtils.h"

#include "services/skeleton/Log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <set>
#include <tuple>

namespace sealkeeper {

namespace {

constexpr unsigned kAppKeyBits = 2048;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Compares whole components of the normalized paths without touching the disk. For "/srv/ca", the
// file "/srv/ca/x" gives "x" and is inside, while "/srv/ca2/x" gives "../ca2/x" and is not. Links
// must be resolved by the caller.
bool isInside(const std::string& path, const std::string& directory) {
    const auto file = std::filesystem::path(path).lexically_normal();
    const auto dir = std::filesystem::path(withTrailingSlash(directory)).lexically_normal();
    const auto relative = file.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// A file made under a temporary name that takes its place by a rename, or is
// removed when it never does.
class StagedFile {
public:
    explicit StagedFile(const CrUtilsOs& os) : os_(os) {}
    // Runs on each early return too, so callers need no clean-up of their own. A failed removal is
    // ignored, and removeStaleTempFiles can pick the file up later.
    ~StagedFile() {
        if (!path_.empty()) {
            (void)os_.Remove(path_);
        }
    }
    // A copy would hold the same path, and its destructor would remove the file while the other
    // still needs it.
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    Error create(const std::string& directory, const std::string& content, unsigned mode) {
        return os_.WriteTempFile(directory, content, mode, path_);
    }
    const std::string& path() const { return path_; }
    // The target should lie in the directory given to create, because a rename cannot cross file
    // systems.
    Error commit(const std::string& target) {
        if (Error err = os_.Rename(path_, target)) {
            return err;
        }
        // Cleared only after the rename succeeded; after a failure the path stays set and the
        // destructor removes the file.
        path_.clear();
        return {};
    }

private:
    const CrUtilsOs& os_;
    std::string path_;
};

}  // namespace

void CrUtilsImplementation::removeStaleTempFiles(const std::string& directory) const {
    // Certificate work runs one at a time, so what is staged here now was left
    // by a run that was killed; it may hold a private key.
    std::vector<std::string> names;
    if (os_.ReadDir(directory, names)) {
        return;
    }
    for (const std::string& name : names) {
        // The length has to fit as well as the stem: exactly six characters must follow, so a
        // longer name that merely starts alike is left alone.
        if (name.size() == kTempFileStem.size() + 6 && name.rfind(kTempFileStem, 0) == 0) {
            (void)os_.Remove(joinPath(directory, name));
        }
    }
}

Error CrUtilsImplementation::outputDirectory(const std::string& file, const std::vector<std::string>& protectedDirs,
                                             std::string& directory) const {
    // Resolves the parent and not the file itself, which may not exist yet. If "/opt/app/tls"
    // links to the CA directory, "/opt/app/tls/a.key" is judged by its real place and refused. A
    // parent that cannot be resolved refuses the file.
    if (Error err = os_.ResolvePath(parentOf(file), directory)) {
        return errorOf("refused " + file + ": " + *err);
    }
    for (const std::string& dir : protectedDirs) {
        std::string resolvedDir;
        // A protected directory that cannot be resolved is still compared under its written name,
        // not skipped.
        if (os_.ResolvePath(dir, resolvedDir)) {
            resolvedDir = dir;
        }
        if (isInside(joinPath(directory, fileName(file)), resolvedDir)) {
            return errorOf("refused " + file + ": lies in " + dir);
        }
    }
    return {};
}

Error CrUtilsImplementation::refuseProtected(const CertificateRequest& request,
                                             const std::vector<std::string>& protectedDirs) const {
    // A file named twice would be made twice in one run, the second time
    // taking the first one's key or certificate away: both would then be made
    // again at every run.
    std::set<std::string> targets;
    for (const App& app : request.app) {
        for (const Certificates& entry : app.certificates) {
            for (const std::string* file : {&entry.files.privateKey.file, &entry.files.certificate.file}) {
                std::string directory;
                if (Error err = outputDirectory(*file, protectedDirs, directory)) {
                    return err;
                }
                // Uses the resolved directory, so two spellings of one file through a link count
                // as the same target.
                if (!targets.insert(joinPath(directory, fileName(*file))).second) {
                    return errorOf("refused " + *file + ": named more than once");
                }
            }
        }
    }
    return {};
}

// Appends to requests without clearing it. Only an unreadable directory is an error; a bad request
// file is logged and skipped, so one application cannot hold up the others.
Error CrUtilsImplementation::CertificateRequestsFromDir(const std::string& directory,
                                                        const std::vector<std::string>& protectedDirs,
                                                        std::vector<CertificateRequest>& requests) const {
    std::vector<std::string> names;
    if (Error err = os_.ReadDir(directory, names)) {
        return err;
    }
    for (const std::string& name : names) {
        if (!endsWith(name, ".json")) {
            continue;
        }
        // Joined without a separator, so the directory has to be passed with its trailing slash.
        const std::string path = directory + name;
        std::string text;
        CertificateRequest request;
        // Reading, decoding and the path check form a chain in which each step runs only if the
        // ones before it succeeded, and the first error is the one logged.
        Error err = os_.ReadFile(path, text);
        if (!err) {
            err = CertificateRequestFromJSON(text, request);
        }
        if (!err) {
            err = refuseProtected(request, protectedDirs);
        }
        if (err) {
            skeleton::log::error("CA: skipping CRF {}: {}", path, *err);
            continue;
        }
        skeleton::log::info("CA: loaded CRF {}", path);
        requests.push_back(std::move(request));
    }
    return {};
}

// True means the pair has to be made anew, so a missing file or a certificate that cannot be
// loaded also answers true.
bool CrUtilsImplementation::NoValidAppCertificate(const Certificates& entry, X509* root) const {
    if (os_.IsPathNotExisting(entry.files.certificate.file)) {
        skeleton::log::info("CA: app certificate file not found {}", entry.files.certificate.file);
        return true;
    }
    if (os_.IsPathNotExisting(entry.files.privateKey.file)) {
        skeleton::log::info("CA: app pkey file not found {}", entry.files.privateKey.file);
        return true;
    }
    ossl::Owned<X509> cert;
    if (caUtils_.LoadAppCert(entry.files.certificate, cert)) {
        return true;
    }
    // The order relies on short-circuiting: the key file is read only when the signature and the
    // expiry give no reason to renew.
    return caUtils_.IsCertificateSignatureInvalid(cert.get(), root) ||
           caUtils_.HasCertificateExpired(cert.get(), caUtils_.clock().now()) ||
           keyDoesNotMatch(cert.get(), entry.files.privateKey.file);
}

bool CrUtilsImplementation::keyDoesNotMatch(X509* cert, const std::string& keyFile) const {
    std::string pem;
    if (Error err = os_.ReadFile(keyFile, pem)) {
        // Handed to its application's user, the key may be closed to us; then
        // nothing tells it does not belong, and re-making it at every run
        // would restart the application every time.
        skeleton::log::info("CA: cannot compare app pkey {} with its certificate: {}", keyFile, *err);
        return false;
    }
    ossl::Owned<EVP_PKEY> key = ossl::parsePrivateKeyPem(pem);
    // EVP_PKEY_eq answers 1 only for equal keys; 0 and the negative results, such as for different
    // key types, all count as no match. The public key is borrowed from the certificate and must
    // not be freed.
    if (!key || EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()) != 1) {
        // Removes what a failed parse or comparison left in OpenSSL's error queue, so that it is
        // not reported for a later, unrelated call.
        ERR_clear_error();
        skeleton::log::info("CA: app pkey {} does not belong to its certificate", keyFile);
        return true;
    }
    return false;
}

// Works in stages: check the targets, stage the key, fill the templates, make the signing request,
// sign it, set mode and owner, and only then rename. Any error before the renames returns with the
// old pair untouched.
Error CrUtilsImplementation::CreateAppCertificate(const Certificates& entry, const CAconfig& config) const {
    const PrivateKey& keyEntry = entry.files.privateKey;
    const Certificate& certEntry = entry.files.certificate;
    const std::string directory = withTrailingSlash(config.CertificateRequestPath);

    // Checked again here: a link may have been put in place since the request was read.
    const std::vector<std::string> protectedDirs{config.Path, directory};
    std::string keyDir;
    std::string certDir;
    // The resolved directories are used for staging and for the final renames, so the files go to
    // the places that were checked.
    for (const auto& [file, resolved] : {std::pair{&keyEntry.file, &keyDir}, std::pair{&certEntry.file, &certDir}}) {
        if (Error err = outputDirectory(*file, protectedDirs, *resolved)) {
            skeleton::log::error("CA: {}", *err);
            return err;
        }
    }

    // Must come before the first StagedFile, or it would delete this run's own files.
    for (const std::string& dir : {keyDir, certDir, directory}) {
        removeStaleTempFiles(dir);
    }

    ossl::Owned<EVP_PKEY> key = ossl::generateRsaKey(kAppKeyBits);
    if (!key) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: app key generation error {}", error);
        return errorOf(error);
    }
    // The key is 0600 from the start; the old key and certificate stay until
    // both new ones are complete.
    StagedFile newKey(os_);
    if (Error err = newKey.create(keyDir, ossl::privateKeyPem(key.get()), 0600)) {
        skeleton::log::error("CA: cannot create app private key at {} {}", keyEntry.file, *err);
        return err;
    }

    const std::string configTemplate = directory + entry.csrconfig;
    const std::string extTemplate = directory + entry.csrext;
    const std::string filledConfig = configTemplate + ".tmp";
    const std::string filledExt = extTemplate + ".tmp";
    const std::string csrFile = filledConfig + ".csr";
    if (Error err = caUtils_.ReplacePlaceholdersInTemplate(configTemplate, filledConfig, config.hostname)) {
        skeleton::log::error("CA: error while processing Config template {} : {}", configTemplate, *err);
        return err;
    }
    if (Error err = caUtils_.ReplacePlaceholdersInTemplate(extTemplate, filledExt, config.hostname)) {
        skeleton::log::error("CA: error while processing Ext template {} : {}", extTemplate, *err);
        return err;
    }
    // Made empty first so that openssl writes to a staged name; the request takes its fixed name
    // only when complete, and the signing step reads it from there.
    StagedFile csr(os_);
    if (Error err = csr.create(directory, "", 0644)) {
        return err;
    }
    if (Error err = caUtils_.CreateAppCertificateSigningRequest(filledConfig, newKey.path(), csr.path())) {
        return err;
    }
    if (Error err = csr.commit(csrFile)) {
        return err;
    }
    StagedFile newCert(os_);
    if (Error err = newCert.create(certDir, "", 0600)) {
        return err;
    }
    // Signs with the root's files on disk, named by config, and not with a certificate held in
    // memory.
    if (Error err = caUtils_.CreateAppSignedCertificate(entry, csrFile, filledExt, config.certPath(),
                                                        config.pkeyPath(), newCert.path())) {
        return err;
    }
    for (const auto& [staged, mod, user, group] :
         {std::tuple{&newKey, keyEntry.mod, &keyEntry.user, &keyEntry.group},
          std::tuple{&newCert, certEntry.mod, &certEntry.user, &certEntry.group}}) {
        // Mode and owner are set on the staged files, so neither file appears under its final name
        // with the wrong access rights.
        if (Error err = os_.SetChmod(mod, staged->path())) {
            return err;
        }
        if (Error err = os_.SetChown(*user, *group, staged->path())) {
            return err;
        }
    }
    // Two renames cannot be one step. If the second fails, the new key stands beside the old
    // certificate; the next check finds that they do not match, provided the key can be read, and
    // the pair is made again.
    if (Error err = newKey.commit(joinPath(keyDir, fileName(keyEntry.file)))) {
        return err;
    }
    return newCert.commit(joinPath(certDir, fileName(certEntry.file)));
}

}  // namespace sealkeeper
