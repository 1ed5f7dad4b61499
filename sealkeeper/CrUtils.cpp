#include "sealkeeper/CrUtils.h"

#include "services/skeleton/Log.h"

#include <filesystem>

namespace sealkeeper {

namespace {

constexpr unsigned kAppKeyBits = 2048;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isInside(const std::string& path, const std::string& directory) {
    const auto file = std::filesystem::path(path).lexically_normal();
    const auto dir = std::filesystem::path(withTrailingSlash(directory)).lexically_normal();
    const auto relative = file.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

Error refuseProtected(const CertificateRequest& request, const std::vector<std::string>& protectedDirs) {
    for (const App& app : request.app) {
        for (const Certificates& entry : app.certificates) {
            for (const std::string* path : {&entry.files.privateKey.file, &entry.files.certificate.file}) {
                for (const std::string& dir : protectedDirs) {
                    if (isInside(*path, dir)) {
                        return errorOf("refused " + *path + ": lies in " + dir);
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace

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
        const std::string path = directory + name;
        std::string text;
        CertificateRequest request;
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
    return caUtils_.IsCertificateSignatureInvalid(cert.get(), root) ||
           caUtils_.HasCertificateExpired(cert.get(), caUtils_.clock().now());
}

Error CrUtilsImplementation::CreateAppCertificate(const Certificates& entry, const CAconfig& config) const {
    const PrivateKey& keyEntry = entry.files.privateKey;
    const Certificate& certEntry = entry.files.certificate;

    ossl::Owned<EVP_PKEY> key = ossl::generateRsaKey(kAppKeyBits);
    if (!key) {
        const std::string error = ossl::lastError();
        skeleton::log::error("CA: app key generation error {}", error);
        return errorOf(error);
    }
    // The key is written whole and 0600 from the start; the old key stays until
    // the new one is complete.
    if (Error err = os_.WriteFile(keyEntry.file, ossl::privateKeyPem(key.get()), 0600)) {
        skeleton::log::error("CA: cannot create app private key at {} {}", keyEntry.file, *err);
        return err;
    }
    if (Error err = os_.SetChmod(keyEntry.mod, keyEntry.file)) {
        return err;
    }
    if (Error err = os_.SetChown(keyEntry.user, keyEntry.group, keyEntry.file)) {
        return err;
    }

    const std::string directory = withTrailingSlash(config.CertificateRequestPath);
    const std::string configTemplate = directory + entry.csrconfig;
    const std::string extTemplate = directory + entry.csrext;
    const std::string filledConfig = configTemplate + ".tmp";
    const std::string filledExt = extTemplate + ".tmp";
    if (Error err = caUtils_.ReplacePlaceholdersInTemplate(configTemplate, filledConfig, config.hostname)) {
        skeleton::log::error("CA: error while processing Config template {} : {}", configTemplate, *err);
        return err;
    }
    if (Error err = caUtils_.ReplacePlaceholdersInTemplate(extTemplate, filledExt, config.hostname)) {
        skeleton::log::error("CA: error while processing Ext template {} : {}", extTemplate, *err);
        return err;
    }
    if (Error err = caUtils_.CreateAppCertificateSigningRequest(filledConfig, keyEntry.file)) {
        return err;
    }
    if (Error err = caUtils_.CreateAppSignedCertificate(entry, filledConfig, filledExt, config.certPath(),
                                                        config.pkeyPath())) {
        return err;
    }
    if (Error err = os_.SetChmod(certEntry.mod, certEntry.file)) {
        return err;
    }
    return os_.SetChown(certEntry.user, certEntry.group, certEntry.file);
}

}  // namespace sealkeeper
