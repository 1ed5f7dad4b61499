#pragma once

// The operating-system edge of the certificate authority. Each module sees
// only the few operations it uses through an interface of its own; RealOS
// implements all of them, and tests put in stand-ins (another host name, a
// recorded command) without touching the machine.

#include "sealkeeper/Models.h"

#include <string>
#include <string_view>
#include <vector>

namespace sealkeeper {

// The start of the names WriteTempFile gives, followed by six characters.
inline constexpr std::string_view kTempFileStem = ".sealkeeper-";

// Output captured from a program, standard output and error together.
struct ExecResult {
    std::string output;
    Error error;
};

// Module ca: the CA directory.
class CaOs {
public:
    virtual ~CaOs() = default;
    virtual bool IsPathNotExisting(const std::string& path) const = 0;
    virtual Error MkdirAll(const std::string& path, unsigned mode) const = 0;
    virtual Error Remove(const std::string& path) const = 0;
};

// Module cautils: the CA files, templates and the openssl runs.
class CaUtilsOs {
public:
    virtual ~CaUtilsOs() = default;
    virtual bool IsPathNotExisting(const std::string& path) const = 0;
    virtual Error ReadFile(const std::string& path, std::string& content) const = 0;
    virtual Error Remove(const std::string& path) const = 0;
    virtual Error WriteFile(const std::string& path, const std::string& content, unsigned mode) const = 0;
    virtual Error Rename(const std::string& from, const std::string& to) const = 0;
    virtual ExecResult Execute(const std::string& program, const std::vector<std::string>& args) const = 0;
};

// Module crutils: request files and the application's key and certificate.
class CrUtilsOs {
public:
    virtual ~CrUtilsOs() = default;
    virtual bool IsPathNotExisting(const std::string& path) const = 0;
    virtual Error ReadDir(const std::string& path, std::vector<std::string>& names) const = 0;
    virtual Error ReadFile(const std::string& path, std::string& content) const = 0;
    virtual Error WriteFile(const std::string& path, const std::string& content, unsigned mode) const = 0;
    // The absolute path with every link resolved; an error when any part is missing.
    virtual Error ResolvePath(const std::string& path, std::string& resolved) const = 0;
    // A new file of a name nobody else holds, made in `directory` with exactly
    // `mode` and `content`; `path` names it.
    virtual Error WriteTempFile(const std::string& directory, const std::string& content, unsigned mode,
                                std::string& path) const = 0;
    virtual Error Rename(const std::string& from, const std::string& to) const = 0;
    virtual Error Remove(const std::string& path) const = 0;
    virtual Error SetChmod(unsigned mode, const std::string& path) const = 0;
    virtual Error SetChown(const std::string& user, const std::string& group, const std::string& path) const = 0;
};

// Module proc: the host name the root CA is named after.
class ProcOs {
public:
    virtual ~ProcOs() = default;
    virtual Error Hostname(std::string& name) const = 0;
};

// Module prochelper: the applications' restart commands.
class ProcHelperOs {
public:
    virtual ~ProcHelperOs() = default;
    virtual ExecResult Execute(const std::string& program, const std::vector<std::string>& args) const = 0;
};

// Module rootcert: the root certificate file.
class RootCertOs {
public:
    virtual ~RootCertOs() = default;
    virtual Error ReadFile(const std::string& path, std::string& content) const = 0;
};

class RealOS : public CaOs, public CaUtilsOs, public CrUtilsOs, public ProcOs, public ProcHelperOs, public RootCertOs {
public:
    Error Hostname(std::string& name) const override;
    Error Remove(const std::string& path) const override;
    Error MkdirAll(const std::string& path, unsigned mode) const override;
    bool IsPathNotExisting(const std::string& path) const override;
    // chown and chmod run through sudo, which is found in PATH (/usr/bin/sudo on
    // the gateway); the programs themselves are named absolutely for sudo's rules.
    Error SetChown(const std::string& user, const std::string& group, const std::string& path) const override;
    Error SetChmod(unsigned mode, const std::string& path) const override;
    // Runs the program directly, without a shell; every argument stays one argument.
    ExecResult Execute(const std::string& program, const std::vector<std::string>& args) const override;
    Error ReadFile(const std::string& path, std::string& content) const override;
    // The entries' names, sorted.
    Error ReadDir(const std::string& path, std::vector<std::string>& names) const override;
    // Replaces the file as a whole: a temporary file with exactly `mode` from
    // its creation on, renamed into place, so a crash leaves the old or the new
    // content, never a truncated file.
    Error WriteFile(const std::string& path, const std::string& content, unsigned mode) const override;
    Error Rename(const std::string& from, const std::string& to) const override;
    Error ResolvePath(const std::string& path, std::string& resolved) const override;
    Error WriteTempFile(const std::string& directory, const std::string& content, unsigned mode,
                        std::string& path) const override;
};

}  // namespace sealkeeper
