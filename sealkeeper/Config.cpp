#include "sealkeeper/Config.h"

#include "sealkeeper/Os.h"
#include "sealkeeper/RootCert.h"
#include "services/skeleton/Config.h"

#include <cstdlib>
#include <string_view>

namespace sealkeeper {

namespace {
const RealOS realOs;
}  // namespace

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
    config.CA.rootCert = std::make_shared<RootCertificateImpl>(realOs);
    config.CA.crl = std::make_shared<Crl>(realOs);
    loader.load(argc, argv);
    // Client mode only when asked for on this command line or in the
    // environment: the default file is written with the values in force, so a
    // first "--trigger-check" would otherwise leave "checkrequest": true in
    // it, and every later start of the daemon would only poke itself and end.
    bool asked = std::getenv("SEALKEEPER_CHECKREQUEST") != nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        asked = asked || arg == "--trigger-check" || arg.rfind("--trigger-check=", 0) == 0;
    }
    config.CheckRequest = config.CheckRequest && asked;
    return config;
}

}  // namespace sealkeeper
