/*
 * Finds EtherNet/IP masters by sending a List Identity broadcast to one subnet after another and
 * gathering the answers. Without given targets, the scan takes the symlinked, non-virtual
 * interfaces plus br0, runs the ip tool, and keeps the broadcast address of each output line that
 * parses and belongs to one of them. Each reply is decoded into a record and checked against a
 * table of minimum firmware revisions. Nothing is kept between scans; the class methods reach each
 * other through virtual calls, while parsing, support check and socket work are free functions.
 */
#include "linkvane/core/eip/EipScanner.h"

#include "common/process/ChildProcess.h"
#include "linkvane/core/eip/EipCodec.h"
#include "common/eip/EipConstants.h"
#include "linkvane/core/eip/EipSession.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace veltra::qevo {

namespace {

// The lowest accepted firmware, compared by major first and by minor only when the majors are
// equal.
struct MinimumRevision {
    std::uint8_t major;
    std::uint8_t minor;
};

// The maker's masters and the oldest firmware each can be driven with.
const std::map<std::uint16_t, MinimumRevision>& supportedMasterTable() {
    static const std::map<std::uint16_t, MinimumRevision> table = [] {
        std::map<std::uint16_t, MinimumRevision> rows{{eip::kFourPortProductCode, {1, 2}}};
        // Matched by position with kEightPortProductCodes: the entry at index 2, {1, 3}, belongs
        // to the third code there. A code inserted or moved in that array needs the same change
        // here, or masters are judged by another model's minimum.
        const MinimumRevision eightPort[] = {{1, 2}, {1, 2}, {1, 3}, {1, 3}, {2, 0},
                                             {2, 0}, {2, 1}, {2, 1}, {1, 0}, {1, 0}};
        for (std::size_t i = 0; i < eip::kEightPortProductCodes.size(); ++i) {
            rows.emplace(eip::kEightPortProductCodes[i], eightPort[i]);
        }
        return rows;
    }();
    return table;
}

// Owns one datagram socket and closes it on every way out of the scan, exceptions included. It
// cannot be copied, since two owners would close the same descriptor twice.
class UdpSocket {
public:
    UdpSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "discovery socket");
        }
    }
    ~UdpSocket() { ::close(fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

}  // namespace

std::optional<InterfaceAddress> parseIpAddressLine(const std::string& line) {
    // "<index>: <name> inet <address/prefix> brd <broadcast> ...", the index of any
    // number of digits (interfaces 10 and above are common). Lines without a
    // broadcast address (loopback, point-to-point) do not qualify.
    std::istringstream words(line);
    std::string index, name, inet, address, brd, broadcast;
    if (!(words >> index >> name >> inet >> address >> brd >> broadcast)) {
        return std::nullopt;
    }
    // The size check demands at least one digit before the colon, because all_of is true for an
    // empty range and would let a lone ":" through.
    const bool numbered = index.size() >= 2 && index.back() == ':' &&
                          std::all_of(index.begin(), index.end() - 1, [](unsigned char c) { return std::isdigit(c); });
    // Extraction skips leading blanks, so the line itself is compared to make sure the index
    // starts in its first column.
    const bool separated = line.compare(0, index.size(), index) == 0 && line.size() > index.size() &&
                           std::isspace(static_cast<unsigned char>(line[index.size()]));
    if (!numbered || !separated || inet != "inet" || brd != "brd") {
        return std::nullopt;
    }
    return InterfaceAddress{broadcast, address, name};
}

bool isSupportedMaster(std::uint32_t productCode, std::uint8_t major, std::uint8_t minor) {
    const auto& table = supportedMasterTable();
    // The cast drops the upper bits, so 0x10005 would look up 0x0005; the range check on the next
    // line discards such a match.
    const auto row = table.find(static_cast<std::uint16_t>(productCode));
    if (productCode > 0xFFFF || row == table.end()) {
        return false;
    }
    // With a minimum of 1.3, revision 2.0 passes although its minor is lower, 1.2 fails on the
    // minor, and 0.9 fails on the major.
    if (major != row->second.major) {
        return major > row->second.major;
    }
    return minor >= row->second.minor;
}

std::vector<DiscoveredMaster> discoverIdentities(const std::string& address, std::uint16_t port,
                                                 std::chrono::milliseconds timeout) {
    UdpSocket socket;
    // Linux refuses to send to a broadcast address unless this option is set on the socket.
    const int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // parseIpv4 returns host byte order, hence the conversion; it throws std::system_error for
    // text that is not an IPv4 address.
    target.sin_addr.s_addr = htonl(eip::parseIpv4(address));
    const auto request = eip::listIdentityRequest();
    if (::sendto(socket.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
        throw std::system_error(errno, std::generic_category(), "List Identity to " + address);
    }
    std::vector<DiscoveredMaster> found;
    // One fixed deadline covers the whole collection, so a steady stream of replies cannot prolong
    // it. The steady clock keeps it unaffected by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{socket.get(), POLLIN, 0};
        // A time-out or an interrupted wait goes back to the top, where the remaining time decides
        // whether to go on.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        eip::Bytes buffer(1500);
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t got =
            ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < static_cast<ssize_t>(eip::kEncapsulationHeaderSize)) {
            continue;
        }
        buffer.resize(static_cast<std::size_t>(got));
        try {
            const auto header = eip::decodeEncapsulationHeader(buffer);
            if (header.command != eip::kCmdListIdentity || header.status != eip::kEncapSuccess) {
                continue;
            }
            // The length in the header comes from the sender, so it is capped by what arrived: a
            // header claiming 200 bytes with 60 behind it yields a view of 60.
            const auto entries = eip::decodeListIdentityReply(
                eip::ByteView(buffer).subspan(eip::kEncapsulationHeaderSize,
                                              std::min<std::size_t>(header.length, buffer.size() - eip::kEncapsulationHeaderSize)));
            for (const auto& entry : entries) {
                const auto& identity = entry.identity;
                DiscoveredMaster master;
                master.productName = identity.productName;
                master.productCode = identity.productCode;
                master.vendorId = identity.vendorId;
                master.revision = identity.revisionText();
                // The address and port are those the datagram came from, not those the device
                // states in its identity.
                master.ipAddress = eip::formatIpv4(ntohl(sender.sin_addr.s_addr));
                master.port = ntohs(sender.sin_port);
                master.serialNumber = std::to_string(identity.serialNumber);
                // Product codes are only unique within one vendor: another maker's device
                // with a code from our table is still not one of our masters.
                master.supported = identity.vendorId == eip::kVeltraVendorId &&
                                   isSupportedMaster(identity.productCode, identity.majorRevision, identity.minorRevision);
                found.push_back(std::move(master));
            }
        } catch (const eip::ProtocolError& error) {
            spdlog::debug("EIP - ignored a malformed List Identity reply: {}", error.what());
        }
    }
    return found;
}

EipScanner::EipScanner(std::string netClassDirectory, std::chrono::milliseconds receiveTimeout)
    : netClassDirectory(std::move(netClassDirectory)), receiveTimeout(receiveTimeout) {}

// Splits the command at whitespace only; quotes and escapes have no meaning, so an argument
// containing a blank cannot be passed. A negative time-out is raised to 0.
ProcessResult EipScanner::execProcess(const std::string& command, const std::string& workingDirectory,
                                      int timeoutSeconds) {
    proc::Command run;
    std::istringstream words(command);
    for (std::string word; words >> word;) {
        run.argv.push_back(word);
    }
    run.workingDirectory = workingDirectory;
    run.timeout = std::chrono::seconds(std::max(timeoutSeconds, 0));
    run.stopSignal = SIGKILL;
    return proc::run(run);
}

std::unordered_set<std::string> EipScanner::listNetworkInterfaces(bool skipVirtual) {
    std::unordered_set<std::string> names;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable directory from throwing; the result is
    // then an empty set.
    for (std::filesystem::directory_iterator entry(netClassDirectory, error), end; !error && entry != end;
         entry.increment(error)) {
        // Interfaces appear in /sys/class/net as symbolic links; plain files such as
        // bonding_masters are not interfaces.
        if (!entry->is_symlink(error)) {
            continue;
        }
        if (skipVirtual) {
            // The link target tells the kinds apart: "../../devices/virtual/net/lo" is virtual,
            // while a network card's target runs through its bus, such as pci. A link that cannot
            // be read is skipped as well.
            const auto target = std::filesystem::read_symlink(entry->path(), error);
            if (error || target.string().find("virtual") != std::string::npos) {
                error.clear();
                continue;
            }
        }
        names.insert(entry->path().filename().string());
    }
    return names;
}

std::vector<InterfaceAddress> EipScanner::listInterfaceAddresses() {
    auto wanted = listNetworkInterfaces(true);
    wanted.insert("br0");  // the bridge is wanted although it is a virtual interface
    for (const auto& name : wanted) {
        spdlog::info("ifname: {}", name);
    }
    std::vector<InterfaceAddress> addresses;
    // The options give one line per address, IPv4 only, which is the form parseIpAddressLine
    // expects.
    const auto result = execProcess("/sbin/ip -o -4 a", "", 2);
    // A failed or timed-out command gives an empty list, so a scan that relies on it has no
    // targets and finds nothing.
    if (result.exitStatus != 0) {
        return addresses;
    }
    std::istringstream lines(result.output);
    for (std::string text; std::getline(lines, text);) {
        // An interface with several addresses contributes one entry for each line that has a
        // broadcast address.
        if (auto parsed = parseIpAddressLine(text); parsed && wanted.count(parsed->interfaceName) > 0) {
            addresses.push_back(std::move(*parsed));
        }
    }
    return addresses;
}

std::vector<DiscoveredMaster> EipScanner::scanForMasters(const std::vector<std::string>& broadcastAddresses) {
    std::vector<std::string> targets = broadcastAddresses;
    if (targets.empty()) {
        for (const auto& address : listInterfaceAddresses()) {
            targets.push_back(address.broadcast);
        }
    }
    std::vector<DiscoveredMaster> found;
    for (const auto& target : targets) {
        spdlog::info("Scanning: {}", target);
        try {
            // Targets are scanned one after another and each takes the full receive time-out,
            // since the number of answers is unknown: three subnets at the default 2000 ms take
            // about six seconds. A master that answers on two targets is listed twice.
            for (auto& master : discoverIdentities(target, eip::kExplicitTcpPort, receiveTimeout)) {
                spdlog::info("Discovered device: {} with address {}  with vendorId {} rev {}", master.productName,
                             master.ipAddress, master.vendorId, master.revision);
                found.push_back(std::move(master));
            }
        } catch (const std::exception& error) {
            // One subnet that cannot be scanned must not cost the others (or the caller) its answer.
            spdlog::warn("EIP - scanning {} failed: {}", target, error.what());
        }
    }
    return found;
}

}  // namespace veltra::qevo
