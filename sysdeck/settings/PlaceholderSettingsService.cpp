#include "sysdeck/settings/PlaceholderSettingsService.h"

#include <spdlog/spdlog.h>

namespace veltra::qevo {

PlaceholderSettingsService::PlaceholderSettingsService(std::string name) : name_(std::move(name)) {}

// Each caller passes its own method name as a literal, so the warning shows both the back-end and
// the operation, in the form "name::reboot() - ...".
void PlaceholderSettingsService::notBuilt(const char* operation) const {
    spdlog::warn("{}::{}() - not available on this build", name_, operation);
}

std::string PlaceholderSettingsService::getSystemTime() {
    notBuilt("getSystemTime");
    return {};
}
bool PlaceholderSettingsService::setSystemTime(const std::string&) {
    notBuilt("setSystemTime");
    return false;
}
std::string PlaceholderSettingsService::getTimezone() {
    notBuilt("getTimezone");
    return {};
}
bool PlaceholderSettingsService::setTimezone(const std::string&) {
    notBuilt("setTimezone");
    return false;
}
bool PlaceholderSettingsService::isSettableTimezone(const std::string&) {
    notBuilt("isSettableTimezone");
    return false;
}
bool PlaceholderSettingsService::reboot() {
    notBuilt("reboot");
    return false;
}
bool PlaceholderSettingsService::shutdown() {
    notBuilt("shutdown");
    return false;
}
std::vector<DefaultNetConfig> PlaceholderSettingsService::getNetInterfaceInfo() {
    notBuilt("getNetInterfaceInfo");
    return {};
}
bool PlaceholderSettingsService::getSystemdNetInfo(const std::string&, NetInterfaceConfig&) {
    notBuilt("getSystemdNetInfo");
    return false;
}
bool PlaceholderSettingsService::setSystemdNetInfo(const std::string&, const NetInterfaceConfig&) {
    notBuilt("setSystemdNetInfo");
    return false;
}
bool PlaceholderSettingsService::isSettableNetInfo(const std::string&, const NetInterfaceConfig&) {
    notBuilt("isSettableNetInfo");
    return false;
}
bool PlaceholderSettingsService::finalizeNetConfig() {
    notBuilt("finalizeNetConfig");
    return false;
}
std::vector<DefaultNetConfig> PlaceholderSettingsService::getDefaultNetConfigs() {
    notBuilt("getDefaultNetConfigs");
    return {};
}
bool PlaceholderSettingsService::getBridgeInterfaces(std::map<std::string, std::vector<std::string>>& bridges) {
    notBuilt("getBridgeInterfaces");
    bridges.clear();
    return false;
}
bool PlaceholderSettingsService::getDefaultGateway(const std::string&, std::string& gateway,
                                                   std::uint32_t& gatewayAddress) {
    notBuilt("getDefaultGateway");
    gateway.clear();
    gatewayAddress = 0;
    return false;
}
std::vector<std::string> PlaceholderSettingsService::getDnsServers(const std::string&) {
    notBuilt("getDnsServers");
    return {};
}
std::string PlaceholderSettingsService::getMacAddress(const std::string&) {
    notBuilt("getMacAddress");
    return {};
}
bool PlaceholderSettingsService::isNtpSynchronized() {
    notBuilt("isNtpSynchronized");
    return false;
}
bool PlaceholderSettingsService::isNtpEnabled() {
    notBuilt("isNtpEnabled");
    return false;
}
bool PlaceholderSettingsService::setNtpEnabled(bool) {
    notBuilt("setNtpEnabled");
    return false;
}
std::vector<std::string> PlaceholderSettingsService::getNtpServers() {
    notBuilt("getNtpServers");
    return {};
}
bool PlaceholderSettingsService::setNtpServers(const std::vector<std::string>&, bool) {
    notBuilt("setNtpServers");
    return false;
}
SysInfo PlaceholderSettingsService::getSysInfo() {
    notBuilt("getSysInfo");
    return {};
}
bool PlaceholderSettingsService::setSysInfo(const std::string&) {
    notBuilt("setSysInfo");
    return false;
}
DeviceIdentity PlaceholderSettingsService::getDeviceIdentification() {
    notBuilt("getDeviceIdentification");
    return {};
}
int PlaceholderSettingsService::ping(std::string_view, std::string_view) {
    notBuilt("ping");
    return -1;
}

}  // namespace veltra::qevo
