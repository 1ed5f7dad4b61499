#pragma once

// The operating-system edge of the certificate authority. Each module sees
// only the few operations it uses through an interface of its own; RealOS
// implements all of them, and tests put in stand-ins (another host name, a
// recorded command) without touching the machine.

#include "sealkeeper/Models.h"

#include "common/process/ChildProcess.h"

#include <string>
#include <string_view>
#include <vector>

namespace sealkeeper {

// Execute captures a program's standard output and error together. Pipe
// captures its standard output alone, at most the file read limit and one
// byte more (which tells that it wrote more), and its errors apart, at most
// the limit. proc::failure says why a run failed; pipeFailure also says when
// a Pipe run wrote too much.
Error pipeFailure(const std::string& program, const proc::Result& result);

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
    // Runs the program with `input` on its standard input; its standard
    // output is the result (at most the file read limit).
    virtual proc::Result Pipe(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input) const = 0;
};

// Module crutils: the request directory's listing and files. The
// applications' keys and certificates are read and written through held
// directories (HeldDirectory.h), never by name.
class CertificateRequestUtilsOs {
public:
    virtual ~CertificateRequestUtilsOs() = default;
    virtual Error ReadDir(const std::string& path, std::vector<std::string>& names) const = 0;
    virtual Error ReadFile(const std::string& path, std::string& content) const = 0;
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
    virtual proc::Result Execute(const std::string& program, const std::vector<std::string>& args) const = 0;
};

// Module rootcert: the root certificate file.
class RootCertOs {
public:
    virtual ~RootCertOs() = default;
    virtual Error ReadFile(const std::string& path, std::string& content) const = 0;
};

class RealOS : public CaOs, public CaUtilsOs, public CertificateRequestUtilsOs, public ProcOs, public ProcHelperOs,
               public RootCertOs {
public:
    Error Hostname(std::string& name) const override;
    Error Remove(const std::string& path) const override;
    Error MkdirAll(const std::string& path, unsigned mode) const override;
    bool IsPathNotExisting(const std::string& path) const override;
    // Runs the program directly, without a shell; every argument stays one argument.
    proc::Result Execute(const std::string& program, const std::vector<std::string>& args) const override;
    proc::Result Pipe(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input) const override;
    // A regular file only, opened without blocking and read up to the file
    // read limit: a FIFO, a device or a huge file is an error, not a hang.
    Error ReadFile(const std::string& path, std::string& content) const override;
    // The entries' names, sorted.
    Error ReadDir(const std::string& path, std::vector<std::string>& names) const override;
    // Replaces the file as a whole: a temporary file with exactly `mode` from
    // its creation on, renamed into place, so a crash leaves the old or the new
    // content, never a truncated file.
    Error WriteFile(const std::string& path, const std::string& content, unsigned mode) const override;
    Error Rename(const std::string& from, const std::string& to) const override;
};

}  // namespace sealkeeper
