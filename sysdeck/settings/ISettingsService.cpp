/*
 * Turns the numeric network and DNS modes into text: the plain names come from bounds-checked
 * tables, and the word variants replace one entry each before falling back to those names.
 */
#include "sysdeck/settings/ISettingsService.h"

namespace veltra::qevo {

namespace {

template <std::size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, std::int32_t value) {
    // The value is the index, so each table must keep its enumeration's order: DNS mode 2 gives
    // "OFF", 3 an empty view.
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[static_cast<std::size_t>(value)]
                                                              : std::string_view{};
}

}  // namespace

std::string_view netConfModeName(std::int32_t mode) { return nameIn(kNetConfModeNames, mode); }

std::string_view dnsModeName(std::int32_t mode) { return nameIn(kDnsModeNames, mode); }

std::string_view netConfModeWord(std::int32_t mode) {
    return mode == DHCPCLIENT ? std::string_view("DHCP") : netConfModeName(mode);
}

std::string_view dnsModeWord(std::int32_t mode) {
    return mode == CUSTOM ? std::string_view("MANUAL") : dnsModeName(mode);
}

}  // namespace veltra::qevo
