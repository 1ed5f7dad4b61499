// eip-master-sim: a simulated EtherNet/IP IO-Link master with 4 or 8 ports,
// hosting the simulated devices of sim/devices.
#include "common/eip/EipConstants.h"
#include "sim/eip-master/SimServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Lets the signal handler reach the server. Null outside of run(), when there is nothing to stop.
veltra::sim::eipmaster::SimServer* running = nullptr;

// Does no more than set the server's atomic flag, as little else is allowed in a signal handler.
// run() sees the flag on its next round and returns.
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
    "  --fail-reads INDEX:COUNT  the next COUNT parameter reads of INDEX fail\n"
    "Exit status: 0 after SIGTERM or SIGINT and for --help; 1 for a wrong value or when it cannot\n"
    "listen; 2 for an unknown option, a missing value or no --address.\n";

// For errors, so it goes to stderr; --help prints the same text to stdout.
void usage() { std::fputs(kUsage, stderr); }

// A port that cannot be one ends the program with a line that names it.
bool port(const std::string& flag, const char* text, std::uint16_t& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // strtol reports trouble in three ways: errno for overflow, `end` at the start when there are
    // no digits, and text left over, as in "80x". Port 0 is refused because the system would then
    // pick a port of its own.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) {
        std::fprintf(stderr, "eip-master-sim: %s %s is not a port (1-65535)\n", flag.c_str(), text);
        return false;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// A whole number 0..max (decimal, or hexadecimal with 0x); a sign is no part of one.
bool number(const std::string& text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    // strtoul itself would accept leading spaces and a sign and turn "-1" into a huge value, so
    // the first character has to be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    out = std::strtoul(text.c_str(), &end, 0);
    // `out` is written even when the result is false; callers must not use it then.
    return errno == 0 && *end == '\0' && out <= max;
}

// The line for a wrong value; the caller ends with status 1.
bool wrong(const std::string& flag, const std::string& value, const char* what) {
    std::fprintf(stderr, "eip-master-sim: %s %s %s\n", flag.c_str(), value.c_str(), what);
    return false;
}

// "A:B" with two numbers up to the given limits.
bool pair(const std::string& text, char separator, unsigned long maxFirst, unsigned long maxSecond,
          unsigned long& first, unsigned long& second) {
    // Splits at the first separator. "1.4" gives 1 and 4; "1.4.2" fails because "4.2" isn't a
    // whole number, and so does a missing half.
    const auto at = text.find(separator);
    return at != std::string::npos && number(text.substr(0, at), maxFirst, first) &&
           number(text.substr(at + 1), maxSecond, second);
}

}  // namespace

int main(int argc, char** argv) {
    namespace eip = veltra::qevo::eip;
    veltra::sim::eipmaster::ServerOptions options;
    unsigned long ports = 4;
    std::string devicesFile;
    veltra::sim::eipmaster::MasterIdentity identity;
    identity.vendorId = eip::kVeltraVendorId;
    // The default product code depends on the number of ports, and --ports may come after
    // --product-code, so the choice has to wait until all arguments are read.
    bool productGiven = false;
    // Collected here because the master that takes them is created only after parsing.
    std::vector<std::pair<unsigned long, unsigned long>> failingReads;
    // The help wins over whatever else is on the line.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--refuse-forward-open") {
            options.refuseForwardOpen = true;
            continue;
        }
        // Options that take a value. A new one has to be added both here and to the chain below,
        // whose last branch takes whatever is left as --revision.
        static const std::vector<std::string> kValued = {
            "--address",  "--ports",        "--devices", "--broadcast",  "--tcp-port", "--io-port",
            "--vendor-id", "--product-code", "--serial", "--fail-reads", "--revision"};
        if (std::find(kValued.begin(), kValued.end(), arg) == kValued.end()) {
            std::fprintf(stderr, "eip-master-sim: unknown argument \"%s\" (--help shows the usage)\n", arg.c_str());
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "eip-master-sim: %s needs a value (--help shows the usage)\n", arg.c_str());
            return 2;
        }
        // Takes the next argument whatever it looks like, so a value that starts with dashes isn't
        // mistaken for an option.
        const std::string value = argv[++i];
        unsigned long parsed = 0;
        unsigned long second = 0;
        bool ok = true;
        if (arg == "--address") {
            options.address = value;
        } else if (arg == "--ports") {
            ok = (number(value, 8, ports) && (ports == 4 || ports == 8)) || wrong(arg, value, "is neither 4 nor 8");
        } else if (arg == "--devices") {
            devicesFile = value;
        } else if (arg == "--broadcast") {
            options.broadcast = value;
        } else if (arg == "--tcp-port" || arg == "--io-port") {
            ok = port(arg, value.c_str(), arg == "--tcp-port" ? options.tcpPort : options.ioPort);
        } else if (arg == "--vendor-id" || arg == "--product-code") {
            ok = number(value, 65535, parsed) || wrong(arg, value, "is not a number 0-65535");
            (arg == "--vendor-id" ? identity.vendorId : identity.productCode) = static_cast<std::uint16_t>(parsed);
            productGiven = productGiven || arg == "--product-code";
        } else if (arg == "--serial") {
            ok = number(value, 0xFFFFFFFFul, parsed) || wrong(arg, value, "is not a number 0-4294967295");
            identity.serialNumber = static_cast<std::uint32_t>(parsed);
        } else if (arg == "--fail-reads") {
            ok = pair(value, ':', 65535, 0xFFFFFFFFul, parsed, second) ||
                 wrong(arg, value, "is not INDEX:COUNT (INDEX 0-65535)");
            failingReads.emplace_back(parsed, second);
        } else {
            ok = pair(value, '.', 255, 255, parsed, second) || wrong(arg, value, "is not MAJOR.MINOR (each 0-255)");
            identity.major = static_cast<std::uint8_t>(parsed);
            identity.minor = static_cast<std::uint8_t>(second);
        }
        // The branches may have stored a half-parsed value by now; that does no harm because the
        // program ends here.
        if (!ok) {
            return 1;
        }
    }
    // Only the presence of an address is checked here; open() finds out whether it is a valid one.
    if (options.address.empty()) {
        usage();
        return 2;
    }
    if (!productGiven) {
        identity.productCode = ports == 8 ? eip::kEightPortProductCodes[0] : eip::kFourPortProductCode;
    }
    identity.productName = ports == 8 ? "Veltra IO-Link Master 8P sim" : "Veltra IO-Link Master 4P sim";

    try {
        // A failure to load the devices that is thrown as a standard exception ends in the handler
        // below, with its message on stderr and status 1.
        auto devices = devicesFile.empty() ? veltra::sim::SimDeviceSet::loadDefault()
                                           : veltra::sim::SimDeviceSet::load(devicesFile);
        veltra::sim::eipmaster::SimMaster master(static_cast<unsigned>(ports), identity, std::move(devices));
        // Has to come before run(), so that the first read of a client already meets the failures.
        for (const auto& [index, count] : failingReads) {
            master.failReads(static_cast<std::uint16_t>(index), static_cast<unsigned>(count));
        }
        veltra::sim::eipmaster::SimServer server(master, options);
        if (!server.open()) {
            return 1;
        }
        // Set before the handlers are installed, so that the first signal they catch already finds
        // the server.
        running = &server;
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        // A write to a closed pipe or socket then returns an error instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Printed after open(), so whoever waits for this line can connect at once. The flush
        // matters when stdout is a pipe, where the line would otherwise stay in the buffer.
        std::printf("eip-master-sim listening on %s:%u (%lu ports)\n", options.address.c_str(), options.tcpPort, ports);
        std::fflush(stdout);
        server.run();
        // The handlers stay installed, and the server is destroyed at the end of this block; a
        // later signal then finds null instead of a dead object.
        running = nullptr;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "eip-master-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
