#include "linkvane/core/gatherer/DeviceManager.h"

#include "linkvane/core/config/FileUtils.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kHostNumber = 1;
constexpr std::uint32_t kFirstEipNumber = 2;

const char* typeName(MasterType type) {
    switch (type) {
        case MasterType::HOST:
            return "HOST";
        case MasterType::EIP:
            return "EIP";
        default:
            return "UNKNOWN";
    }
}

// Hand-made files may claim numbers the program never gives such a master.
// Letting them through would build a second on-board master or push the real
// one out of number 1, so they are skipped and reported.
bool fitsItsNumber(MasterType type, std::uint32_t number) {
    if (type == MasterType::HOST && number != kHostNumber) {
        spdlog::warn("DeviceManager ignoring master{}.json: the on-board master is always number {}", number,
                     kHostNumber);
        return false;
    }
    if (type == MasterType::EIP && number < kFirstEipNumber) {
        spdlog::warn("DeviceManager ignoring master{}.json: EtherNet/IP masters are numbered from {}", number,
                     kFirstEipNumber);
        return false;
    }
    return true;
}

// The digits of a file name "master<digits>.json", or nothing for any other name.
std::optional<std::string> masterFileDigits(const std::string& fileName) {
    constexpr std::string_view prefix = "master";
    constexpr std::string_view suffix = ".json";
    const std::string_view name(fileName);
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(digits);
}

}  // namespace

DeviceManager::DeviceManager(std::shared_ptr<dp::event_bus> eventBus, std::string configDir,
                             std::shared_ptr<GathererFactory> factory)
    : eventBus(std::move(eventBus)), configDir(std::move(configDir)), factory(std::move(factory)) {}

DeviceManager::~DeviceManager() {
    // Start-up stops the masters first; this only guards the paths where it
    // could not (a failed start-up), since a gatherer must never be destroyed
    // with its thread still running.
    for (auto& [number, gatherer] : gatherers) {
        gatherer->join();
    }
}

std::shared_ptr<DataGatherer> DeviceManager::createGatherer(MasterType type, std::uint32_t number,
                                                            const std::string& ipAddress) {
    if (!factory || type == MasterType::UNKNOWN) {
        return nullptr;
    }
    try {
        auto gatherer = type == MasterType::HOST ? factory->createHostGatherer(eventBus, configDir)
                                                 : factory->createEipGatherer(number, eventBus, configDir, ipAddress);
        if (!gatherer) {
            spdlog::warn("DeviceManager has no gatherer for master type {}", typeName(type));
        }
        return gatherer;
    } catch (const std::exception& error) {
        spdlog::error("DeviceManager could not create the {} gatherer of master {}: {}", typeName(type), number,
                      error.what());
        return nullptr;
    }
}

std::uint32_t DeviceManager::initialStart() {
    const std::uint32_t built = buildMasters();
    startBuiltMasters();
    return built;
}

void DeviceManager::startBuiltMasters() {
    std::lock_guard lock(mutex);
    for (auto& [number, gatherer] : gatherers) {
        if (!gatherer->isRunning()) {
            spdlog::info("DeviceManager initial start of master with id: {}", number);
            gatherer->join();
            gatherer->start();
        }
    }
}

std::uint32_t DeviceManager::buildMasters() {
    std::lock_guard lock(mutex);
    // A gatherer is never let go while its thread may run.
    for (auto& [number, gatherer] : gatherers) {
        gatherer->join();
    }
    gatherers.clear();
    removeInterruptedWrites(configDir, [](std::string_view name) { return masterFileDigits(std::string(name)).has_value(); });

    // The on-board master exists whether or not it has a file; of several
    // files for one number the one listed last wins.
    std::map<std::uint32_t, MasterType> wanted{{kHostNumber, MasterType::HOST}};
    for (const auto& [type, number] : scanMasterConfigs()) {
        if (fitsItsNumber(type, number)) {
            wanted[number] = type;
        }
    }
    for (const auto& [number, type] : wanted) {
        if (auto gatherer = createGatherer(type, number)) {
            gatherers[number] = std::move(gatherer);
        }
    }
    return static_cast<std::uint32_t>(gatherers.size());
}

std::vector<std::pair<MasterType, std::uint32_t>> DeviceManager::scanMasterConfigs() const {
    std::vector<std::pair<MasterType, std::uint32_t>> configs;
    std::error_code error;
    fs::directory_iterator entries(configDir, error);
    if (error) {
        spdlog::warn("DeviceManager could not list {}: {}", configDir, error.message());
    }
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        std::error_code statusError;
        if (!entry.is_regular_file(statusError)) {
            continue;
        }
        const std::string fileName = entry.path().filename().string();
        spdlog::info("DeviceManager looking at {}", fileName);
        const auto digits = masterFileDigits(fileName);
        if (!digits) {
            continue;
        }
        std::uint64_t number = 0;
        const auto [end, parseError] = std::from_chars(digits->data(), digits->data() + digits->size(), number);
        if (parseError == std::errc::result_out_of_range || number > std::numeric_limits<std::uint32_t>::max()) {
            spdlog::warn("out_of_range");
            break;
        }
        if (parseError != std::errc() || end != digits->data() + digits->size()) {
            spdlog::warn("invalid_argument");
            break;
        }
        const MasterType type = getTypeFromConfig(entry.path().string());
        if (type != MasterType::UNKNOWN) {
            configs.emplace_back(type, static_cast<std::uint32_t>(number));
            spdlog::info("DeviceManager adding id {}", number);
        }
    }
    spdlog::info("DeviceManager located {} configurations in {}", configs.size(), configDir);
    return configs;
}

MasterType DeviceManager::getTypeFromConfig(const std::string& path) {
    spdlog::info("DeviceManager::getTypeFromConfig({}) called", path);
    json document;
    if (!readJsonFile(path, document)) {
        spdlog::warn("DeviceManager::getTypeFromConfig({}) could not load json", path);
        return MasterType::UNKNOWN;
    }
    const auto typeId = document.is_object() ? document.find("typeId") : document.end();
    const bool nonNegativeInteger =
        typeId != document.end() &&
        (typeId->is_number_unsigned() || (typeId->is_number_integer() && typeId->get<std::int64_t>() >= 0));
    if (!nonNegativeInteger) {
        spdlog::warn("DeviceManager::getTypeFromConfig({}) typeid not ok", path);
        return MasterType::UNKNOWN;
    }
    const auto value = typeId->get<std::uint64_t>();
    if (value == static_cast<std::uint64_t>(MasterType::HOST)) {
        spdlog::info("DeviceManager::getTypeFromConfig({}) typeid = HOST", path);
        return MasterType::HOST;
    }
    if (value == static_cast<std::uint64_t>(MasterType::EIP)) {
        spdlog::info("DeviceManager::getTypeFromConfig({}) typeid = EIP", path);
        return MasterType::EIP;
    }
    spdlog::info("DeviceManager::getTypeFromConfig({}) typeid = UNKNOWN", path);
    return MasterType::UNKNOWN;
}

void DeviceManager::startMasters() {
    std::lock_guard lock(mutex);
    for (auto& [number, gatherer] : gatherers) {
        if (!gatherer->isRunning()) {
            spdlog::info("DeviceManager starting master with id: {}", number);
            // A thread that ended by itself is still held and must be joined first.
            gatherer->join();
            gatherer->start();
        }
    }
}

void DeviceManager::stopMasters() {
    std::unique_lock lock(mutex);
    for (auto& [number, gatherer] : gatherers) {
        spdlog::info("DeviceManager stopping master with id: {}", number);
        gatherer->join();
    }
    // A master being removed is joined by its removal; shutdown goes on only once it has ended.
    removalDone.wait(lock, [&] { return removing.empty(); });
}

void DeviceManager::deleteMasterFiles(std::uint32_t number, const std::string& configPath) const {
    std::error_code error;
    if (fs::remove(configPath, error)) {
        spdlog::info("DeviceManager - successfully removed config {}", configPath);
    } else if (error) {
        spdlog::warn("DeviceManager - could not remove config {}: {}", configPath, error.message());
    }
    // No file at all: the master was never stored (one that could not be
    // identified is removed before its first save), so there is nothing to say.
    // The selector files of the master's devices would otherwise pass to the next master with its number.
    const std::string prefix = "master" + std::to_string(number) + "port";
    std::vector<fs::path> selectorFiles;
    for (fs::directory_iterator entries(configDir, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const std::string_view rest = std::string_view(name).substr(std::min(name.size(), prefix.size()));
        constexpr std::string_view suffix = ".dsconf";
        if (name.rfind(prefix, 0) == 0 && rest.size() > suffix.size() &&
            rest.substr(rest.size() - suffix.size()) == suffix &&
            rest.substr(0, rest.size() - suffix.size()).find_first_not_of("0123456789") == std::string_view::npos) {
            selectorFiles.push_back(entries->path());
        }
    }
    for (const auto& path : selectorFiles) {
        std::error_code removeError;
        fs::remove(path, removeError);
        spdlog::info("DeviceManager - removed data-selector file {}", path.string());
    }
}

void DeviceManager::dropUnsupportedMasters() {
    for (auto it = gatherers.begin(); it != gatherers.end();) {
        const auto& gatherer = it->second;
        if (it->first == kHostNumber || !gatherer->unsupported() || gatherer->isRunning()) {
            ++it;
            continue;
        }
        gatherer->join();  // its thread has ended: no wait
        spdlog::warn("DeviceManager removed master {}: it is not a supported IO-Link master ({})", it->first,
                     gatherer->unsupportedReason());
        deleteMasterFiles(it->first, gatherer->getConfigPath());
        it = gatherers.erase(it);
    }
}

std::shared_ptr<DataGatherer> DeviceManager::getMaster(std::uint32_t number) {
    std::lock_guard lock(mutex);
    dropUnsupportedMasters();
    const auto found = gatherers.find(number);
    return found == gatherers.end() ? nullptr : found->second;
}

std::vector<MasterInfo> DeviceManager::getMasterInfos() {
    std::lock_guard lock(mutex);
    dropUnsupportedMasters();
    std::vector<MasterInfo> infos;
    infos.reserve(gatherers.size());
    for (auto& [number, gatherer] : gatherers) {
        infos.push_back(gatherer->getMasterInfo());
    }
    return infos;
}

std::vector<DeviceRecord> DeviceManager::getAllDevices() {
    std::lock_guard lock(mutex);
    dropUnsupportedMasters();
    std::vector<DeviceRecord> devices;
    for (auto& [number, gatherer] : gatherers) {
        auto records = gatherer->getDevices();
        devices.insert(devices.end(), std::make_move_iterator(records.begin()),
                       std::make_move_iterator(records.end()));
    }
    return devices;
}

std::uint32_t DeviceManager::nextMasterNumber() const {
    std::uint32_t highest = gatherers.empty() ? kHostNumber : gatherers.rbegin()->first;
    if (!removing.empty()) {
        highest = std::max(highest, removing.rbegin()->first);
    }
    return std::max(highest + 1, kFirstEipNumber);
}

bool DeviceManager::addMaster(std::int32_t type, const std::string& ipAddress) {
    if (ipAddress.empty()) {
        return false;
    }
    std::lock_guard lock(mutex);
    dropUnsupportedMasters();
    for (auto& [number, gatherer] : gatherers) {
        if (gatherer->getMasterInfo().ipAddress == ipAddress) {
            return false;
        }
    }
    // The gatherer of a master being removed may still talk to that address.
    for (const auto& [number, address] : removing) {
        if (address == ipAddress) {
            return false;
        }
    }
    if (type != static_cast<std::int32_t>(MasterType::EIP)) {
        return false;
    }
    if ((!gatherers.empty() && gatherers.rbegin()->first == std::numeric_limits<std::uint32_t>::max()) ||
        (!removing.empty() && removing.rbegin()->first == std::numeric_limits<std::uint32_t>::max())) {
        return false;  // no number left
    }
    const std::uint32_t number = nextMasterNumber();
    auto gatherer = createGatherer(MasterType::EIP, number, ipAddress);
    if (!gatherer) {
        return false;
    }
    gatherer->start();
    gatherers[number] = std::move(gatherer);
    return true;
}

bool DeviceManager::removeMaster(std::uint32_t number) {
    if (number == kHostNumber) {
        return false;
    }
    std::shared_ptr<DataGatherer> removed;
    {
        std::lock_guard lock(mutex);
        const auto found = gatherers.find(number);
        if (found == gatherers.end()) {
            return false;
        }
        spdlog::info("DeviceManager::removeMaster({}) begin", number);
        removed = found->second;
        gatherers.erase(found);
        // The number (and with it the file name) and the address stay taken until the thread has ended.
        removing[number] = removed->getMasterInfo().ipAddress;
    }
    // Joined without the lock: a master that is slow to stop (an unreachable one waits out its
    // session time-out) must not hold up every other request meanwhile.
    const std::string configPath = removed->getConfigPath();
    removed->join();

    // Deleted only after the join, so the stopping thread cannot write the file again.
    deleteMasterFiles(number, configPath);
    {
        std::lock_guard lock(mutex);
        removing.erase(number);
    }
    removalDone.notify_all();
    return true;
}

std::string DeviceManager::refuseUnservableMaster(const std::string& ipAddress, std::chrono::milliseconds limit) {
    std::shared_ptr<DataGatherer> added;
    {
        std::lock_guard lock(mutex);
        for (auto& [number, gatherer] : gatherers) {
            if (number != kHostNumber && gatherer->getMasterInfo().ipAddress == ipAddress) {
                added = gatherer;
            }
        }
    }
    // Waited for without the lock: the first look takes up to a session time-out.
    if (!added || !added->turnsOutUnsupported(limit)) {
        return {};
    }
    const std::string reason = added->unsupportedReason();
    spdlog::warn("DeviceManager refused master {}: {}", added->getNumber(), reason);
    removeMaster(added->getNumber());
    return reason;
}

}  // namespace veltra::qevo
