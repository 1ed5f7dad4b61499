/*
 * Turns a directory of JSON request files into checked requests, tests whether an application's
 * key and certificate are still usable, and makes a new pair when asked. OpenOutputs fills an
 * AppOutputs with held directories and file names. The test and the creation both work on that
 * same object, so they see the same directories even if a path is changed in between. Loading runs
 * every entry through checkRequest, which opens the outputs just to check them and then lets them
 * go. Creation works in memory as far as it can and replaces the two output files as its last
 * steps.
 */
#include "sealkeeper/CertificateRequestUtils.h"

#include "services/skeleton/Log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace sealkeeper {

namespace {

constexpr unsigned kAppKeyBits = 2048;
// Used for the records kept in the request directory: filled templates and signing requests. The
// key and certificate take their modes from the request instead.
constexpr mode_t kPublicMode = 0644;

// The length is compared first because the subtraction would wrap round for a text shorter than
// the ending. For "a.json" the comparison starts at 6 - 5 = 1; a file named just ".json" matches
// too.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
// A bare name such as "key.pem" has an empty parent, which HeldDirectory::open cannot resolve, so
// outputs must be given with their directory.
std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

Error openDirectoryOf(const std::string& file, const std::vector<ProtectedDirectory>& protect, HeldDirectory& held) {
    if (Error err = HeldDirectory::open(parentOf(file), protect, held)) {
        return errorOf("refused " + file + ": " + *err);
    }
    return {};
}

// The request directory, held; nothing in it is read or written through a link.
Error openRequestDirectory(const std::string& directory, HeldDirectory& held) {
    // The list of protected directories is empty here, as that list restricts where outputs go and
    // not where requests lie.
    return HeldDirectory::open(directory, {}, held);
}

}  // namespace

// On an error `outputs` may be half filled, so a caller must use it only after success. Both
// directories are opened before either name is checked, since the check runs relative to the open
// directory.
Error CertificateRequestUtils::OpenOutputs(const Certificates& entry, const std::vector<std::string>& protectedDirs,
                                         AppOutputs& outputs) const {
    const std::vector<ProtectedDirectory> protect = protectedDirectories(protectedDirs);
    const std::string& keyFile = entry.files.privateKey.file;
    const std::string& certFile = entry.files.certificate.file;
    if (Error err = openDirectoryOf(keyFile, protect, outputs.keyDir)) {
        return err;
    }
    if (Error err = openDirectoryOf(certFile, protect, outputs.certDir)) {
        return err;
    }
    outputs.keyName = fileName(keyFile);
    outputs.certName = fileName(certFile);
    // The pairs hold pointers, so the loop looks through the directories held in `outputs` and
    // copies neither of them.
    for (const auto& [dir, name] : {std::pair{&outputs.keyDir, &outputs.keyName}, {&outputs.certDir, &outputs.certName}}) {
        if (Error err = dir->checkOutput(*name)) {
            return errorOf("refused " + *err);
        }
    }
    return {};
}

// The first bad entry refuses the whole request, so a request is either loaded with all its
// entries or not at all. Nothing is written here.
Error CertificateRequestUtils::checkRequest(const CertificateRequest& request, const HeldDirectory& requestDir,
                                          const std::vector<std::string>& protectedDirs) const {
    // A file named twice would be made twice in one run, the second time
    // taking the first one's key or certificate away: both would then be made
    // again at every run.
    std::set<std::string> targets;
    for (const App& app : request.app) {
        for (const Certificates& entry : app.certificates) {
            AppOutputs outputs;
            if (Error err = OpenOutputs(entry, protectedDirs, outputs)) {
                return err;
            }
            // The target is built from the resolved directory, so two spellings of one file are
            // seen as equal. If /etc/app is a link to /srv/app, then /etc/app/key.pem and
            // /srv/app/key.pem both become /srv/app/key.pem. The path as written is kept beside it
            // for the message.
            const std::pair<const std::string*, std::string> files[] = {
                {&entry.files.privateKey.file, joinPath(outputs.keyDir.path(), outputs.keyName)},
                {&entry.files.certificate.file, joinPath(outputs.certDir.path(), outputs.certName)}};
            for (const auto& [file, target] : files) {
                // insert reports false for a target already in the set. This also catches an entry
                // that gives its key and its certificate the same path.
                if (!targets.insert(target).second) {
                    return errorOf("refused " + *file + ": named more than once");
                }
            }
            // The ids found are thrown away, as the names are looked up again when the files are
            // made. Here it matters only that they exist, so one variable can serve both calls.
            FileOwner owner;
            if (Error err = ownerFromNames(entry.files.privateKey.user, entry.files.privateKey.group, owner)) {
                return errorOf("refused privateKey owner: " + *err);
            }
            if (Error err = ownerFromNames(entry.files.certificate.user, entry.files.certificate.group, owner)) {
                return errorOf("refused certificate owner: " + *err);
            }
            // The text is read and dropped: a template that cannot be read then stops the request
            // at loading and not halfway through making a certificate.
            for (const std::string* name : {&entry.csrconfig, &entry.csrext}) {
                std::string text;
                if (Error err = requestDir.read(*name, text)) {
                    return errorOf("template in " + requestDir.path() + ": " + *err);
                }
            }
        }
    }
    return {};
}

// Accepted requests are appended, so whatever `requests` already holds stays in it.
Error CertificateRequestUtils::CertificateRequestsFromDir(const std::string& directory,
                                                        const std::vector<std::string>& protectedDirs,
                                                        std::vector<LoadedRequest>& requests) const {
    std::vector<std::string> names;
    if (Error err = os_.ReadDir(directory, names)) {
        return err;
    }
    HeldDirectory requestDir;
    if (Error err = openRequestDirectory(directory, requestDir)) {
        return err;
    }
    for (const std::string& name : names) {
        if (!endsWith(name, ".json")) {
            continue;
        }
        // Plain joining relies on the trailing slash: "/x/cr/" and "a.json" give "/x/cr/a.json",
        // while "/x/cr" would give "/x/cra.json".
        const std::string path = directory + name;
        std::string text;
        CertificateRequest request;
        // Reading, decoding and checking share one `err`, each step running only if those before
        // it succeeded. A failure ends this file's turn and the loop goes on with the next.
        Error err = os_.ReadFile(path, text);
        if (!err) {
            err = CertificateRequestFromJSON(text, request);
        }
        if (!err) {
            err = checkRequest(request, requestDir, protectedDirs);
        }
        if (err) {
            skeleton::log::error("CA: skipping CRF {}: {}", path, *err);
            continue;
        }
        skeleton::log::info("CA: loaded CRF {}", path);
        requests.push_back({path, std::move(request)});
    }
    return {};
}

// True means that a new key and certificate are needed. The tests run from presence to content,
// because the later ones need the loaded certificate.
bool CertificateRequestUtils::NoValidAppCertificate(const Certificates& entry, const AppOutputs& outputs,
                                                  X509* root) const {
    std::string bytes;
    // Any failure to read counts as a missing certificate, including a link at that name, which
    // HeldDirectory::read does not follow.
    if (Error err = outputs.certDir.read(outputs.certName, bytes)) {
        skeleton::log::info("CA: app certificate file not found {}", entry.files.certificate.file);
        return true;
    }
    struct stat st {};
    // The key is only looked at, not opened, because a key handed to another user may be present
    // and still unreadable. A link or a directory in its place counts as missing.
    if (::fstatat(outputs.keyDir.fd(), outputs.keyName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        skeleton::log::info("CA: app pkey file not found {}", entry.files.privateKey.file);
        return true;
    }
    ossl::Owned<X509> cert;
    // A returned error converts to true, so a certificate that cannot be loaded is replaced. It
    // must come before the tests below, which use `cert`.
    if (caUtils_.LoadAppCert(entry.files.certificate, bytes, cert)) {
        return true;
    }
    // Evaluation stops at the first reason found, so the key file is opened only for a certificate
    // that passed the signature and expiry tests.
    return caUtils_.IsCertificateSignatureInvalid(cert.get(), root) ||
           caUtils_.HasCertificateExpired(cert.get(), caUtils_.clock().now()) ||
           keyDoesNotMatch(cert.get(), outputs, entry.files.privateKey.file);
}

bool CertificateRequestUtils::keyDoesNotMatch(X509* cert, const AppOutputs& outputs, const std::string& keyFile) const {
    std::string pem;
    if (Error err = outputs.keyDir.read(outputs.keyName, pem)) {
        // Handed to its application's user, the key may be closed to us; then
        // nothing tells it does not belong, and re-making it at every run
        // would restart the application every time.
        skeleton::log::info("CA: cannot compare app pkey {} with its certificate: {}", keyFile, *err);
        return false;
    }
    // Unlike a key that cannot be read, one that was read but cannot be parsed counts as not
    // matching, so the pair is made again.
    ossl::Owned<EVP_PKEY> key = ossl::parsePrivateKeyPem(pem);
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative number when they
    // cannot be compared, so anything but 1 is a mismatch. The public key stays owned by `cert`
    // and is not freed here.
    if (!key || EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()) != 1) {
        // A failed parse can leave entries in OpenSSL's error queue for this thread, where a
        // later, unrelated error report would pick them up.
        ERR_clear_error();
        skeleton::log::info("CA: app pkey {} does not belong to its certificate", keyFile);
        return true;
    }
    return false;
}

// Runs in a fixed order: clear leftovers, check modes and owners, make the key, fill the
// templates, get the request signed, then replace the outputs. `outputs` must come from a
// successful OpenOutputs for the same entry.
Error CertificateRequestUtils::CreateAppCertificate(const Certificates& entry, const AppOutputs& outputs,
                                                  const CAconfig& config) const {
    const PrivateKey& keyEntry = entry.files.privateKey;
    const Certificate& certEntry = entry.files.certificate;
    HeldDirectory requestDir;
    if (Error err = openRequestDirectory(withTrailingSlash(config.CertificateRequestPath), requestDir)) {
        return err;
    }
    // Certificate work runs one at a time, so what is staged now was left by
    // a run that was killed; it may hold a private key.
    for (const HeldDirectory* dir : {&outputs.keyDir, &outputs.certDir, static_cast<const HeldDirectory*>(&requestDir)}) {
        dir->removeStaleStagedFiles();
    }
    // Must run before work.make below, as it would otherwise match and delete the directory this
    // call is about to use.
    PrivateWorkDirectory::removeStale(config.Path);

    mode_t keyMode = 0;
    mode_t certMode = 0;
    FileOwner keyOwner;
    FileOwner certOwner;
    // All four conversions run while the list is built, and the first error in list order is
    // returned. Doing this before the key is generated means a bad mode or owner changes no
    // output.
    for (Error err : {modeFromDigits(keyEntry.mod, keyMode), modeFromDigits(certEntry.mod, certMode),
                      ownerFromNames(keyEntry.user, keyEntry.group, keyOwner),
                      ownerFromNames(certEntry.user, certEntry.group, certOwner)}) {
        if (err) {
            return err;
        }
    }

    ossl::Owned<EVP_PKEY> key = ossl::generateRsaKey(kAppKeyBits);
    if (!key) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: app key generation error {}", error);
        return errorOf(error);
    }
    const std::string keyPem = ossl::privateKeyPem(key.get());

    // The filled templates stay beside their templates, as a record of what
    // was signed; openssl reads its own copies in a directory only we write.
    const std::string filledConfig = entry.csrconfig + ".tmp";
    const std::string filledExt = entry.csrext + ".tmp";
    // Its destructor deletes the private copies on every return from here on, early errors
    // included.
    PrivateWorkDirectory work;
    if (Error err = work.make(config.Path)) {
        return err;
    }
    std::string workConfig;
    std::string workExt;
    // For a template "app.conf" the filled text goes to "app.conf.tmp" in the request directory
    // and to a file of that name in the work directory, whose path lands in `copy`. Both come from
    // the same `text`, so the record equals what openssl is given.
    for (const auto& [name, filled, copy, what] :
         {std::tuple{&entry.csrconfig, &filledConfig, &workConfig, "Config"},
          std::tuple{&entry.csrext, &filledExt, &workExt, "Ext"}}) {
        std::string text;
        Error err = requestDir.read(*name, text);
        if (!err) {
            text = CaUtilsImplementation::FillTemplate(text, config.hostname);
            err = requestDir.replace(*filled, text, kPublicMode, {});
        }
        if (!err) {
            err = work.write(*filled, text, *copy);
        }
        if (err) {
            skeleton::log::error("CA: error while processing {} template {} : {}", what,
                                 joinPath(requestDir.path(), *name), *err);
            return err;
        }
    }
    std::string csrPem;
    if (Error err = caUtils_.CreateAppCertificateSigningRequest(workConfig, keyPem, csrPem)) {
        return err;
    }
    // Adds to the name of the filled template, so "app.conf" leaves "app.conf.tmp.csr". A signing
    // request holds the public key and not the private one, so it may be readable by all.
    if (Error err = requestDir.replace(filledConfig + ".csr", csrPem, kPublicMode, {})) {
        return err;
    }
    std::string certificate;
    // Signing takes the request from memory and the extensions from the private copy, so a change
    // to the public records cannot alter the certificate.
    if (Error err = caUtils_.CreateAppSignedCertificate(entry, csrPem, workExt, config.certPath(), config.pkeyPath(),
                                                        certificate)) {
        return err;
    }
    // The old key and certificate stay until both new ones are complete.
    if (Error err = outputs.keyDir.replace(outputs.keyName, keyPem, keyMode, keyOwner, observer_)) {
        skeleton::log::error("CA: cannot create app private key at {} {}", keyEntry.file, *err);
        return err;
    }
    if (Error err = outputs.certDir.replace(outputs.certName, certificate, certMode, certOwner, observer_)) {
        skeleton::log::error("CA: cannot write app certificate at {} {}", certEntry.file, *err);
        return err;
    }
    return {};
}

}  // namespace sealkeeper
