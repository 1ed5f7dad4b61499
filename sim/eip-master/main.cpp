// eip-master-sim: a simulated EtherNet/IP IO-Link master with 4 or 8 ports,
// hosting the simulated devices of sim/devices.
#include "linkvane/core/eip/EipConstants.h"
#include "sim/eip-master/SimServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Null except while main has a bound server running, so onSignal can tell whether there is
// anything to stop.
veltra::sim::eipmaster::SimServer* running = nullptr;

// Runs in signal context, where little more than setting a flag is allowed. stop() just stores to
// the atomic `stopping`; run() then returns in main's own flow, which does the cleanup.
void onSignal(int) {
    if (running) {
        running->stop();
    }
}

constexpr const char* kUsage =
    "usage: eip-master-sim --address IP [--ports 4|8] [--devices FILE]\n"
    "                      [--broadcast IP] [--tcp-port N] [--io-port N]\n"
    "                      [--vendor-id N] [--product-code N] [--revision MAJOR.MINOR] [--serial N]\n"
    "                      [--refuse-forward-open] [--fail-reads INDEX:COUNT]\n"
    "A simulated EtherNet/IP IO-Link master on IP (e.g. 127.0.0.2), hosting the simulated devices.\n"
    "  --tcp-port N   explicit messages and List Identity (default 44818)\n"
    "  --io-port N    class-1 I/O (default 2222)\n"
    "  --fail-reads INDEX:COUNT  the next COUNT parameter reads of INDEX fail\n";

void usage() { std::fputs(kUsage, stderr); }

// A port that cannot be one ends the program with a line that names it.
bool port(const std::string& flag, const char* text, std::uint16_t& out) {
    // strtol reports trouble in three ways, and all are checked: errno for a value beyond long,
    // `end == text` when there are no digits, and a leftover character for input such as "80x".
    // The range test then refuses 0 and 65536, so the cast below cannot truncate.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) {
        std::fprintf(stderr, "eip-master-sim: %s %s is not a port (1-65535)\n", flag.c_str(), text);
        return false;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. `out` is written
// even when the result is false, so callers must use it only after true.
bool number(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    namespace eip = veltra::qevo::eip;
    veltra::sim::eipmaster::ServerOptions options;
    // The --ports branch parses straight into this variable inside its condition and has an empty
    // body. A value of 6 is stored but fails the 4-or-8 test, falls through to the last else and
    // ends the program, so it is not used.
    unsigned long ports = 4;
    std::string devicesFile;
    veltra::sim::eipmaster::MasterIdentity identity;
    identity.vendorId = eip::kVeltraVendorId;
    // The default product code depends on the port count, and --ports may come after other
    // options, so the choice waits until the loop is done.
    bool productGiven = false;
    // Held back until the SimMaster exists, which needs the complete command line first.
    std::vector<std::pair<unsigned long, unsigned long>> failingReads;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Handled before the value lookup because it takes no value; otherwise it would swallow
        // the following option.
        if (arg == "--refuse-forward-open") {
            options.refuseForwardOpen = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long parsed = 0;
        if (!value) {
            usage();
            return 2;
        }
        // Steps over the value, so the loop's own increment lands on the next option.
        ++i;
        if (arg == "--address") {
            options.address = value;
        } else if (arg == "--ports" && number(value, 8, ports) && (ports == 4 || ports == 8)) {
        } else if (arg == "--devices") {
            devicesFile = value;
        } else if (arg == "--broadcast") {
            options.broadcast = value;
        } else if (arg == "--tcp-port" || arg == "--io-port") {
            // port() has already printed which option is wrong, so this exits with 1 and no usage
            // text, unlike the other malformed values, which exit with 2.
            if (!port(arg, value, arg == "--tcp-port" ? options.tcpPort : options.ioPort)) {
                return 1;
            }
        } else if (arg == "--vendor-id" && number(value, 65535, parsed)) {
            identity.vendorId = static_cast<std::uint16_t>(parsed);
        } else if (arg == "--product-code" && number(value, 65535, parsed)) {
            identity.productCode = static_cast<std::uint16_t>(parsed);
            productGiven = true;
        } else if (arg == "--serial" && number(value, 0xFFFFFFFFul, parsed)) {
            identity.serialNumber = static_cast<std::uint32_t>(parsed);
        } else if (arg == "--fail-reads") {
            unsigned long index = 0;
            unsigned long count = 0;
            // Both numbers must be present: "24:3" makes the next three reads of index 24 fail.
            // The index is limited to 16 bits because it is narrowed to that when passed to
            // failReads.
            if (std::sscanf(value, "%lu:%lu", &index, &count) != 2 || index > 65535) {
                usage();
                return 2;
            }
            failingReads.emplace_back(index, count);
        } else if (arg == "--revision") {
            unsigned major = 0;
            unsigned minor = 0;
            // Two separate integers, not a decimal fraction: "1.10" is major 1, minor 10. Each
            // must fit the one byte it is stored in.
            if (std::sscanf(value, "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255) {
                usage();
                return 2;
            }
            identity.major = static_cast<std::uint8_t>(major);
            identity.minor = static_cast<std::uint8_t>(minor);
        } else {
            usage();
            return 2;
        }
    }
    if (options.address.empty()) {
        usage();
        return 2;
    }
    if (!productGiven) {
        identity.productCode = ports == 8 ? eip::kEightPortProductCodes[0] : eip::kFourPortProductCode;
    }
    identity.productName = ports == 8 ? "Veltra IO-Link Master 8P sim" : "Veltra IO-Link Master 4P sim";

    // Exceptions from loading the devices or from building and running the simulator end as one
    // line on stderr and exit status 1.
    try {
        auto devices = devicesFile.empty() ? veltra::sim::SimDeviceSet::loadDefault()
                                           : veltra::sim::SimDeviceSet::load(devicesFile);
        veltra::sim::eipmaster::SimMaster master(static_cast<unsigned>(ports), identity, std::move(devices));
        for (const auto& [index, count] : failingReads) {
            master.failReads(static_cast<std::uint16_t>(index), static_cast<unsigned>(count));
        }
        // The server keeps a reference to `master`, so the master is declared first and destroyed
        // last.
        veltra::sim::eipmaster::SimServer server(master, options);
        if (!server.open()) {
            return 1;
        }
        // Set before the handlers are installed, so that the first signal they receive already
        // finds the server.
        running = &server;
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        // Writing to a client that has disconnected then fails with an error instead of ending the
        // process.
        std::signal(SIGPIPE, SIG_IGN);
        std::printf("eip-master-sim listening on %s:%u (%lu ports)\n", options.address.c_str(), options.tcpPort, ports);
        // Output to a pipe is block buffered; without the flush a parent waiting for this line
        // would not see it while the server runs.
        std::fflush(stdout);
        server.run();
        // The handlers stay installed, so the pointer is cleared before `server` goes out of
        // scope.
        running = nullptr;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "eip-master-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
