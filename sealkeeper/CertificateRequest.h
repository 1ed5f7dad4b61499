#pragma once

// Certificate request files: what other applications drop into the request
// directory to get a key pair signed by the local root CA.

#include "sealkeeper/Models.h"

#include <string>
#include <string_view>
#include <vector>

namespace sealkeeper {

enum class FileType { PEM, DER };

struct PrivateKey {
    std::string file;  // absolute path
    std::string user;
    std::string group;
    unsigned mod = 0;  // handed to chmod as its decimal digits
};

struct Certificate {
    std::string file;  // absolute path
    std::string type;  // "pem" or "der", any letter case
    std::string user;
    std::string group;
    unsigned mod = 0;

    // PEM or DER; an unknown type logs, answers PEM and the error.
    FileType GetFileType(Error& error) const;
};

struct Files {
    PrivateKey privateKey;
    Certificate certificate;
};

struct Certificates {
    Files files;
    std::string csrconfig;  // file name inside the request directory
    std::string csrext;     // file name inside the request directory
};

struct App {
    std::string name;
    std::string restartCommand;
    std::vector<Certificates> certificates;
};

struct CertificateRequest {
    std::vector<App> app;
};

// Decodes one request file. Keys match regardless of letter case, unknown
// keys are ignored, missing ones stay empty. Refused, so that a request file
// cannot steer reads or writes elsewhere or smuggle options into chown:
// a value of the wrong JSON type; a certificate type other than pem or der;
// a mode that chmod would not take (see modeFromDigits); template names that are empty, absolute or
// hold "/" or ".."; key and certificate paths that are not absolute or hold
// a ".." or "." component; user or group names that are not plain names.
Error CertificateRequestFromJSON(std::string_view text, CertificateRequest& request);

}  // namespace sealkeeper
