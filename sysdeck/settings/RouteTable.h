#pragma once

// The default route of an interface from the kernel's routing table
// (/proc/net/route): the same on both images, so both back-ends read it here.

#include "sysdeck/settings/IServiceUtilities.h"

#include <cstdint>
#include <string>

namespace veltra::qevo {

// False when the table cannot be read; else true, with `gateway` and
// `gatewayAddress` (network byte order) empty and 0 when the interface has no
// default route.
bool readDefaultGateway(IServiceUtilities& utilities, const std::string& interfaceName, std::string& gateway,
                        std::uint32_t& gatewayAddress);

}  // namespace veltra::qevo
