/*
 * Finds an interface's default gateway by scanning the kernel's IPv4 route table for the first row
 * with destination zero and that exact name.
 */
#include "sysdeck/settings/RouteTable.h"

#include "sysdeck/settings/ServiceUtilities.h"

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace veltra::qevo {

bool readDefaultGateway(IServiceUtilities& utilities, const std::string& interfaceName, std::string& gateway,
                        std::uint32_t& gatewayAddress) {
    const std::string table = utilities.readFile("/proc/net/route");
    if (table.empty()) {
        return false;
    }
    gateway.clear();
    gatewayAddress = 0;
    for (const std::string& line : splitString(table, '\n')) {
        char name[16] = {};
        unsigned int destination = 0;
        unsigned int via = 0;
        // The heading row is skipped too: "De" of "Destination" parses as hex, but the next field
        // fails, giving 2.
        if (std::sscanf(line.c_str(), "%15s %x %x", name, &destination, &via) != 3) {
            continue;
        }
        // The whole name: a route of "eth10" is not one of "eth1".
        if (destination != 0 || interfaceName != name) {
            continue;
        }
        in_addr address{};
        // The kernel prints the address as a raw integer, so no byte swap: on little-endian,
        // 0101A8C0 is 192.168.1.1.
        address.s_addr = via;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
            gateway = text;
            gatewayAddress = via;
            break;
        }
    }
    return true;
}

}  // namespace veltra::qevo
