/*
 * Builds the daemon's settings by binding each field to a settings key, a default and a flag, and
 * then letting the loader fill them. A request for help is answered between those two steps and
 * ends the process. Afterwards the client mode is narrowed so that a settings file alone cannot
 * switch it on.
 */
#include "sealkeeper/Config.h"

#include "sealkeeper/Os.h"
#include "sealkeeper/RootCert.h"
#include "services/skeleton/Config.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace sealkeeper {

namespace {

// Has static storage duration, so a reference to it stays valid after NewConfig has returned its
// Config.
const RealOS realOs;

// Printed straight after the flag list; the raw string begins with a line break. The statuses are
// plain text here, so a change to an exit code elsewhere must be repeated in it.
constexpr const char* kUsageNotes = R"(
With its defaults it keeps the root CA in /var/lib/sealkeeper/ca and reads request files from
/var/lib/sealkeeper/cr on this machine; scripts/sealkeeper-tree runs it on a throw-away tree.

Exit status:
  0  stopped in order (SIGINT or SIGTERM), or --trigger-check reached the daemon
  1  did not start: no HOME, a port outside 1..65535, a db, CA or request directory that cannot be
     made or used (for instance a file given where a directory is expected), a failed start-up
     check; --trigger-check found no daemon; or a part did not stop within 60 seconds
  2  an unknown option or a value of the wrong type
)";

}  // namespace

// Arguments after "--" are not looked at, so "-- --help" does not ask for the usage.
bool HelpAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

Config NewConfig(int argc, char** argv) {
    Config config;
    skeleton::ConfigLoader loader("sealkeeper");
    loader.bind(config.Norix.URL, "norix.url", "http://127.0.0.1:8020/api/norix/v1", {"norix-url", 0, "norix url"});
    loader.bind(config.Logging.Level, "logging.level", 1, {"log-level", 'l', "log level"});
    loader.bind(config.Server.Port, "server.port", 8006, {"port", 'p', "server port"});
    loader.bind(config.Server.Host, "server.host", "127.0.0.1", {"host", 'u', "host interface"});
    loader.bind(config.Db.Path, "db.path", "/var/lib/sealkeeper/", {"db-path", 0, "db file path"});
    loader.bind(config.CA.Path, "ca.path", "/var/lib/sealkeeper/ca", {"ca-path", 0, "ca file path"});
    loader.bind(config.CA.PkeyFile, "ca.pkeyfile", "rootca.pkey", {"ca-pkey", 0, "ca root private key file"});
    loader.bind(config.CA.CertFile, "ca.certfile", "rootca.crt", {"ca-cert", 0, "ca root certificate file"});
    loader.bind(config.CA.CrlFile, "ca.crlfile", "rootca.crl", {"ca-crl", 0, "ca crl file"});
    loader.bind(config.CA.CertificateRequestPath, "ca.certificaterequestpath", "/var/lib/sealkeeper/cr",
                {"ca-crpath", 0, "path to certificate request files"});
    loader.bind(config.CheckRequest, "checkrequest", false,
                {"trigger-check", 0, "triggers a check if all certificates are present and valid"});
    loader.bind(config.TriggerSocket, "triggersocket", "/tmp/sealkeeper.sock",
                {"trigger-socket", 0, "UDS Socket for trigger communication"});
    // Stands after the bindings, which the flag list is made from, and before load, so that --help
    // works even beside an option load would reject.
    if (HelpAsked(argc, argv)) {
        std::cout << loader.programName() << " usage:\n" << loader.flagUsages() << kUsageNotes << std::flush;
        std::exit(0);
    }
    config.CA.rootCert = std::make_shared<RootCertificateImpl>(realOs);
    config.CA.crl = std::make_shared<Crl>(realOs);
    loader.load(argc, argv);
    config.DefaultFile = loader.defaultFile();
    // Client mode only when asked for on this command line or in the
    // environment: a "checkrequest": true in a settings file would make every
    // start of the daemon only poke itself and end.
    bool asked = std::getenv("SEALKEEPER_CHECKREQUEST") != nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Accepts the bare flag and the form with a value; rfind with position 0 tests for a
        // prefix.
        asked = asked || arg == "--trigger-check" || arg.rfind("--trigger-check=", 0) == 0;
    }
    // Both must hold: `asked` only permits the client mode, and the loaded value still decides.
    // With "checkrequest": true in the file and neither flag nor variable, true && false gives
    // false and the daemon starts normally.
    config.CheckRequest = config.CheckRequest && asked;
    return config;
}

}  // namespace sealkeeper
