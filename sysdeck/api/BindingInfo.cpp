/*
 * Splits and checks the listen address given as text. A regular expression checks the shape and
 * ranges, then a dot count and inet_pton confirm the address; a mismatch returns false without a
 * log line, while an exception is logged first.
 */
#include "sysdeck/api/BindingInfo.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <arpa/inet.h>
#include <regex>

namespace veltra::qevo {

bool parseBindingInfo(const std::string& text, std::string& host, std::uint16_t& port) {
    try {
        static const std::regex pattern(
            R"(^((?:(?:\d|[1-9]\d|1\d\d|2[0-4]\d|25[0-5])(?:\.(?!\:)|)){4})\:(?!0)(\d{1,4}|[1-5]\d{4}|6[0-4]\d{3}|65[0-4]\d{2}|655[0-2]\d|6553[0-5])$)",
            std::regex::ECMAScript);
        std::smatch match;
        if (!std::regex_match(text, match, pattern)) {
            return false;
        }
        // The pattern lets the dots go ("1234" reads as four octets); only a
        // dotted address names what the user meant.
        const std::string address = match[1].str();
        in_addr parsed{};
        if (std::count(address.begin(), address.end(), '.') != 3 ||
            ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            return false;
        }
        // The pattern caps the number at 65535, so the cast below loses nothing.
        const unsigned long number = std::stoul(match[2].str());
        host = address;
        port = static_cast<std::uint16_t>(number);
        return true;
    } catch (const std::regex_error& e) {
        spdlog::error("parseBindingInfo() - regex error: {}", e.what());
    } catch (const std::invalid_argument& e) {
        spdlog::warn("parseBindingInfo() - invalid_argument: {}", e.what());
    } catch (const std::out_of_range& e) {
        spdlog::warn("parseBindingInfo() - out_of_range: {}", e.what());
    }
    return false;
}

}  // namespace veltra::qevo
