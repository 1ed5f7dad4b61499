/*
 * Strips from device measurements the items that a device's selection has switched off, and keeps
 * that selection in a .dsconf file per device alias. The gatherers' threads put measurements into
 * a bounded queue; run() drains it, filters against filterSets and fires the results back onto the
 * bus. Connectivity, condition and IODD events decide when a selection is loaded, replaced by
 * defaults or dropped, while getSelectors and setSelectors serve outside callers. Those paths hold
 * the alias lock across their file work and take identityMutex or queueMutex inside it, one at a
 * time. A filter set lists the disabled ids, so an id unknown to the selection passes.
 */
#include "linkvane/pipeline/DataSelector.h"

#include "common/fs/ReadFile.h"
#include "common/fs/WriteFile.h"
#include "linkvane/core/config/DeviceAlias.h"
#include "linkvane/core/config/FileUtils.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace veltra::qevo {

namespace {

// Pause after every pass, so measurements arriving within these 10 ms are drained together in the
// next one.
constexpr auto kPassPause = std::chrono::milliseconds(10);
// An idle selector waits for the next measurement instead of passing over an
// empty queue every 10 ms; it still looks round this often.
constexpr auto kIdleWaitLimit = std::chrono::seconds(1);

// Hand-written matchers for the two line forms (a std::regex here drags in
// compiler warnings under the sanitizers and is slow for no gain):
//   header  ^(\d+)\s(\d+)\s(\d\.\d)\s(\d+)$   where \s is one of " \t\n\v\f\r"
//   item    ^([0-1]);([0-1]);(.*)$          where . is any character but "\n" and "\r"
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A fixed set of characters; std::isspace would depend on the locale and must not be given a
// negative char.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Takes one run of digits starting at `at`; false when there is none.
bool takeDigits(std::string_view line, std::size_t& at, std::string& digits) {
    const auto start = at;
    while (at < line.size() && isDigit(line[at])) {
        ++at;
    }
    // On an empty run digits becomes empty and at stays where it was.
    digits.assign(line.substr(start, at - start));
    return at > start;
}

// Takes exactly one blank. With two blanks between fields the following takeDigits finds no digit,
// and the header is refused.
bool takeBlank(std::string_view line, std::size_t& at) {
    if (at < line.size() && isBlank(line[at])) {
        ++at;
        return true;
    }
    return false;
}

// Numbers are read as unsigned long (std::out_of_range when too large) and cut to the width of their field.
bool parseHeader(std::string_view line, SelectorIdentity& identity) {
    // For "310 1024 1.1 2" the position goes 0, 3 (vendor), 4, 8 (device), 9, 12 (revision), 13,
    // 14 (condition), which is the length of the line, so the header matches.
    std::size_t at = 0;
    std::string vendor;
    std::string device;
    std::string condition;
    if (!takeDigits(line, at, vendor) || !takeBlank(line, at) || !takeDigits(line, at, device) ||
        !takeBlank(line, at)) {
        return false;
    }
    // The length test comes first because the three index accesses rely on it. A revision such as
    // "10.1" fails here, and "1.10" fails at the blank expected after three characters.
    if (at + 3 > line.size() || !isDigit(line[at]) || line[at + 1] != '.' || !isDigit(line[at + 2])) {
        return false;
    }
    const std::string revision(line.substr(at, 3));
    at += 3;
    // Nothing may follow the condition, so even a "\r" left from a CRLF line end refuses the
    // header.
    if (!takeBlank(line, at) || !takeDigits(line, at, condition) || at != line.size()) {
        return false;
    }
    // Fields are set only once the whole line has matched, so a line of the wrong form leaves
    // identity untouched. The cut to field width turns a vendor of 65537 into 1 and a condition of
    // 256 into 0.
    identity.vendorId = static_cast<std::uint16_t>(std::stoul(vendor, nullptr, 10));
    identity.deviceId = static_cast<std::uint32_t>(std::stoul(device, nullptr, 10));
    identity.iolRev = revision;
    identity.condition = static_cast<std::uint8_t>(std::stoul(condition, nullptr, 10));
    return true;
}

// "0;1;a;b" gives a disabled boolean item with the id "a;b": only the first two semicolons
// separate, the rest belongs to the id.
bool parseItem(std::string_view line, SelectorItem& item) {
    auto isFlag = [](char c) { return c == '0' || c == '1'; };
    // Four characters are enough, so "1;0;" is accepted with an empty id. The size test also
    // guards the index accesses behind it.
    if (line.size() < 4 || !isFlag(line[0]) || line[1] != ';' || !isFlag(line[2]) || line[3] != ';') {
        return false;
    }
    const auto id = line.substr(4);
    if (id.find_first_of("\r\n") != std::string_view::npos) {
        return false;
    }
    item.enabled = line[0] == '1';
    item.isBoolFlag = line[2] == '1';
    item.id.assign(id);
    return true;
}

// Lines as a line reader sees them: a last line without "\n" counts.
std::vector<std::string> splitLines(const std::string& text) {
    // "a\nb\n" gives two lines, not three, and an empty text gives none. An empty line in the
    // middle is kept as "", which parseItem then refuses.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Writes what parseHeader and parseItem read back: vendor 310, device 1024, revision 1.1 and
// condition 2 become "310 1024 1.1 2", an enabled non-boolean item Temp becomes "1;0;Temp". The
// revision goes out unchecked and must have the form digit, dot, digit to be readable again.
std::string formatSelectorFile(const SelectorIdentity& identity, const std::vector<SelectorItem>& items) {
    std::string text = fmt::format("{} {} {} {}\n", identity.vendorId, identity.deviceId, identity.iolRev,
                                   static_cast<unsigned>(identity.condition));
    for (const auto& item : items) {
        text += fmt::format("{};{};{}\n", item.enabled ? 1 : 0, item.isBoolFlag ? 1 : 0, item.id);
    }
    return text;
}

// Runs one reader and turns the exceptions of the number conversion into the
// reader's log lines and a false result.
template <typename Reader>
bool guardedRead(const char* readerName, Reader&& reader) {
    // Just the two exceptions that std::stoul throws are handled; others go on to the caller.
    try {
        return reader();
    } catch (const std::invalid_argument& error) {
        // The reader's name becomes part of the format string, hence fmt::runtime, and it must not
        // contain braces.
        spdlog::warn(fmt::runtime(std::string(readerName) + "() - invalid_argument: {}"), error.what());
    } catch (const std::out_of_range& error) {
        spdlog::warn(fmt::runtime(std::string(readerName) + "() - out_of_range: {}"), error.what());
    }
    return false;
}

}  // namespace

// The queue limit is raised to at least 1: with 0 the queue would count as full while empty, and
// onMeasurementEvent would call pop_front on an empty queue.
DataSelector::DataSelector(std::shared_ptr<dp::event_bus> bus, std::string directory,
                           std::shared_ptr<ISelectorIoddSource> ioddSource, std::size_t maxQueued)
    : eventBus(std::move(bus)),
      selectorDir(std::move(directory)),
      iodd(std::move(ioddSource)),
      maxQueuedMeasurements(std::max<std::size_t>(1, maxQueued)) {
    // Other components are given the same directory, so the predicate accepts only names that end
    // in .dsconf with something before it. This runs ahead of the registrations, while no handler
    // of this object can be writing a file.
    removeInterruptedWrites(selectorDir, [](std::string_view name) {
        constexpr std::string_view suffix = ".dsconf";
        return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    });
    // Registered last, because a handler can be called from another thread as soon as it is
    // registered.
    registrations.push_back(
        eventBus->register_handler<MeasurementEvent>(this, &DataSelector::onMeasurementEvent));
    registrations.push_back(
        eventBus->register_handler<ConnectivityEvent>(this, &DataSelector::onConnectivityEvent));
    registrations.push_back(eventBus->register_handler<ConditionEvent>(this, &DataSelector::onConditionEvent));
    registrations.push_back(eventBus->register_handler<IoddEvent>(this, &DataSelector::onIoddEvent));
}

// The handlers are unhooked before any member is destroyed, so no event can reach a half-destroyed
// selector.
DataSelector::~DataSelector() { registrations.clear(); }

void DataSelector::run() {
    spdlog::info("DataSelector::run() called! threadId = {}", threadIdAsNumber());
    while (!stopRequested) {
        try {
            processMeasurements();
        } catch (const std::exception& error) {
            // A handler further down the pipeline failed; the selector must go on.
            spdlog::error("DataSelector::run() - {}", error.what());
        }
        // The idle wait below is bounded, so this is reached about once a second even when no
        // measurements arrive.
        drops.reportIfDue();
        std::this_thread::sleep_for(kPassPause);
        std::unique_lock lock(queueMutex);
        // The predicate is tested before the first wait, so a measurement queued during the pause
        // is not missed. After a stop request the loop ends without sending what is still queued.
        measurementQueued.wait_for(lock, kIdleWaitLimit,
                                   [this] { return stopRequested || !measurementQueue.empty(); });
    }
}

// Counts on stopRequested being set before the call. Holding queueMutex keeps the notification
// from falling between run()'s test of the predicate and its wait, where it would be lost and the
// stop delayed by up to kIdleWaitLimit.
void DataSelector::wakeForStop() {
    std::lock_guard lock(queueMutex);
    measurementQueued.notify_all();
}

// Drains the whole queue in order of arrival and returns whether there was anything in it. A
// measurement is filtered by the set in force now, not by the one in force when it was queued.
bool DataSelector::processMeasurements() {
    // Filtered under the queue lock, fired after it is released: the gatherers
    // hold the bus's lock while they call onMeasurementEvent, so taking the bus
    // lock inside the queue lock here would close a lock-order cycle.
    std::vector<FilteredMeasurementEvent> ready;
    {
        std::lock_guard lock(queueMutex);
        ready.reserve(measurementQueue.size());
        while (!measurementQueue.empty()) {
            // A reference into the queue, so pop_front has to come after the last use of event.
            const MeasurementEvent& event = measurementQueue.front();
            nlohmann::json output;
            if (event.data.is_object()) {
                // rawData is copied before filtering and so passes even if an id of that name is
                // disabled. For a device without a filter set it is all that goes out; if it is
                // missing too, output stays null.
                if (auto raw = event.data.find("rawData"); raw != event.data.end()) {
                    output["rawData"] = *raw;
                }
                // With Sw1 disabled, {rawData, Temp, Sw1} becomes {rawData, Temp}. An empty set
                // lets every key through, unlike having no set at all.
                if (auto set = filterSets.find(formatDeviceAlias(event.masterName, event.port)); set != filterSets.end()) {
                    for (const auto& [key, value] : event.data.items()) {
                        if (set->second.count(key) == 0) {
                            output[key] = value;
                        }
                    }
                }
            }
            ready.push_back({event.masterName, event.port, event.valid, event.timestamp, std::move(output)});
            measurementQueue.pop_front();
        }
    }
    for (const auto& filtered : ready) {
        try {
            eventBus->fire_event(filtered);
        } catch (const std::exception& error) {
            // A failing consumer costs that one event, not the ones behind it.
            spdlog::error("DataSelector::processMeasurements() - {}", error.what());
        }
    }
    return !ready.empty();
}

void DataSelector::onMeasurementEvent(const MeasurementEvent& event) {
    {
        std::lock_guard lock(queueMutex);
        // A full queue loses its oldest entry rather than making the gatherer wait: with a limit
        // of 3, a, b, c followed by d leaves b, c, d.
        if (measurementQueue.size() >= maxQueuedMeasurements) {
            measurementQueue.pop_front();
            drops.count();
        }
        measurementQueue.push_back(event);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex. run() is the one waiter, so notify_one is enough.
    measurementQueued.notify_one();
}

// Returns the path even when there is no file, since storeSelectors needs it as its target. A
// failed lookup counts as "no file" and does not throw. The alias enters the path unchanged.
std::pair<bool, std::string> DataSelector::selectorFilePath(const std::string& alias) const {
    auto path = fmt::format("{}/{}.dsconf", selectorDir, alias);
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error) && !error;
    return {exists, std::move(path)};
}

bool DataSelector::storeSelectors(const std::string& alias, const SelectorIdentity& identity,
                                  const std::vector<SelectorItem>& items) const {
    const auto path = selectorFilePath(alias).second;
    if (!isSafeFileAlias(alias)) {
        spdlog::error("Could not create {}", path);
        return false;
    }
    // All ids are checked before anything is written. An id with a line break would spread over
    // two lines, and loadSelectors would then refuse the whole file.
    for (const auto& item : items) {
        if (!isStorableSelectorId(item.id)) {
            spdlog::error("storeSelectors() - refused item id with a control character for {}", alias);
            return false;
        }
    }
    // Replaced through a temporary file: a failed write keeps the previous selection on disk.
    std::string error;
    if (!fsutil::writeFileAtomically(path, formatSelectorFile(identity, items), &error)) {
        // A test for "starts with". It ties the choice of log line to the wording of
        // writeFileAtomically's error; the result is false either way.
        if (error.rfind("cannot create", 0) == 0) {
            spdlog::error("Could not create {}", path);
        } else {
            spdlog::error("Failed to store data-selector config {}", path);
        }
        return false;
    }
    return true;
}

// Judges the header alone, so true does not mean that the items are readable; loadSelectors finds
// that out.
std::pair<bool, SelectorIdentity> DataSelector::peekSelectorConfigFile(const std::string& alias) const {
    SelectorIdentity identity;
    const auto [exists, path] = selectorFilePath(alias);
    if (!exists) {
        return {false, identity};
    }
    const auto text = fsutil::readWholeFile(path);
    if (!text) {
        return {false, identity};
    }
    const bool ok = guardedRead("peekSelectorConfigFile", [&] {
        const auto lineEnd = text->find('\n');
        // Without a line end lineEnd is npos and substr takes the whole text. The temporary string
        // lives until parseHeader returns, which copies what it keeps.
        return parseHeader(text->substr(0, lineEnd), identity);
    });
    return {ok, identity};
}

// One bad line refuses the whole file. After false, identity and items may be partly filled, so
// callers use them only after true.
bool DataSelector::loadSelectors(const std::string& alias, SelectorIdentity& identity,
                                 std::vector<SelectorItem>& items) const {
    const auto [exists, path] = selectorFilePath(alias);
    if (!exists) {
        return false;
    }
    const auto text = fsutil::readWholeFile(path);
    if (!text) {
        return false;
    }
    return guardedRead("loadSelectors", [&] {
        const auto lines = splitLines(*text);
        // A header without items counts as no selection. onIoddEvent relies on this to replace
        // such a file, stored when no item names were known, once an IODD arrives.
        if (lines.size() < 2 || !parseHeader(lines.front(), identity)) {
            return false;
        }
        items.clear();
        for (std::size_t i = 1; i < lines.size(); ++i) {
            SelectorItem item;
            if (!parseItem(lines[i], item)) {
                return false;
            }
            items.push_back(std::move(item));
        }
        return true;
    });
}

std::vector<SelectorItem> DataSelector::createDefaultSelectors(std::uint16_t vendorId, std::uint32_t deviceId,
                                                               const std::string& iolRev,
                                                               std::uint8_t condition) const {
    ProcessDataItemNames names;
    try {
        // Without an IODD source the names stay empty and so does the result.
        if (iodd) {
            names = iodd->listProcessDataItems(vendorId, deviceId, iolRev, condition);
        }
    } catch (const std::exception& error) {
        spdlog::warn("createDefaultSelectors() - {}", error.what());
        return {};
    }
    std::vector<SelectorItem> items;
    // Boolean items start disabled next to value items but enabled when they are all there is:
    // Temp and Sw1 give Temp on and Sw1 off, while Sw1 and Sw2 alone are both on. Otherwise a
    // purely binary device would have everything filtered out.
    const bool bitsOnly = names.valueItems.empty();
    auto add = [&items](const std::string& id, bool isBoolFlag, bool enabled) {
        // Such an id could not be written to the file; left out, it simply passes unfiltered.
        if (!isStorableSelectorId(id)) {
            spdlog::warn("createDefaultSelectors() - skipped item id with a control character");
            return;
        }
        items.push_back({id, isBoolFlag, enabled});
    };
    for (const auto& id : names.valueItems) {
        add(id, false, true);
    }
    for (const auto& id : names.booleanItems) {
        add(id, true, bitsOnly);
    }
    return items;
}

std::vector<SelectorItem> DataSelector::defaultsFor(const SelectorIdentity& identity) const {
    return createDefaultSelectors(identity.vendorId, identity.deviceId, identity.iolRev, identity.condition);
}

// Replaces the alias's set as a whole; nothing is merged. Items without a disabled entry still
// install an empty set, and that is what lets a device's values through.
void DataSelector::updateFilters(const std::string& alias, const std::vector<SelectorItem>& items) {
    spdlog::info("updateFilters() called for deviceAlias: {}", alias);
    // Built before queueMutex is taken, so gatherers and the drain wait only for the swap.
    std::unordered_set<std::string> disabled;
    for (const auto& item : items) {
        if (!item.enabled) {
            disabled.insert(item.id);
        }
    }
    std::lock_guard lock(queueMutex);
    if (auto found = filterSets.find(alias); found != filterSets.end()) {
        found->second = std::move(disabled);
        spdlog::info("Assigned filterSet for {}", alias);
    } else {
        filterSets.emplace(alias, std::move(disabled));
        spdlog::info("Inserted filterSet for {}", alias);
    }
}

// From here on the device's measurements carry rawData only, until updateFilters installs a set
// again.
bool DataSelector::removeFilters(const std::string& alias) {
    spdlog::info("removeFilters() called for deviceAlias: {}", alias);
    std::lock_guard lock(queueMutex);
    return filterSets.erase(alias) > 0;
}

// A cached identity marks the alias as known: onConditionEvent and setSelectors do nothing for an
// alias without one. Callers hold the alias lock.
void DataSelector::setIdentity(const std::string& alias, const SelectorIdentity& identity) {
    std::lock_guard lock(identityMutex);
    identities[alias] = identity;
}

// Returns a copy, so identityMutex is free again before the caller starts its file work.
std::optional<SelectorIdentity> DataSelector::cachedIdentity(const std::string& alias) {
    std::lock_guard lock(identityMutex);
    if (auto found = identities.find(alias); found != identities.end()) {
        return found->second;
    }
    return std::nullopt;
}

// The caller must already hold the alias lock; its mutex is not recursive, so taking it here would
// hang.
bool DataSelector::installDefaults(const std::string& alias, const SelectorIdentity& identity) {
    const auto defaults = defaultsFor(identity);
    // Stored first: if the write fails, filter and identity stay as they were, and the next
    // connectivity event sees the difference and tries again.
    if (!storeSelectors(alias, identity, defaults)) {
        return false;
    }
    updateFilters(alias, defaults);
    setIdentity(alias, identity);
    return true;
}

void DataSelector::onConnectivityEvent(const ConnectivityEvent& event) {
    // A disconnect leaves filter and identity in place, so the same device coming back needs no
    // file access.
    if (event.state != kConnected) {
        return;
    }
    const auto alias = formatDeviceAlias(event.masterName, event.port);
    // Positional: the order is condition, iolRev, deviceId, vendorId, not that of the file header.
    const SelectorIdentity identity{event.condition, event.iolRev, event.deviceId, event.vendorId};
    try {
        // Held from the look at the cache to the last update; otherwise a setSelectors call in
        // between could have its selection overwritten by the defaults.
        auto aliasLock = aliasLocks.lock(alias);
        if (const auto cached = cachedIdentity(alias)) {
            if (*cached != identity) {
                installDefaults(alias, identity);
            }
            return;
        }
        const auto [readable, header] = peekSelectorConfigFile(alias);
        // The comparison includes the condition, so a file written for the same device under
        // another condition does not match.
        if (readable && header == identity) {
            SelectorIdentity loaded;
            std::vector<SelectorItem> items;
            if (loadSelectors(alias, loaded, items)) {
                spdlog::info("Loaded selectors for {}", alias);
                updateFilters(alias, items);
                setIdentity(alias, identity);
            } else {
                spdlog::error("Could not load selectors for {}", alias);
            }
            return;
        }
        // Reached when the file is missing, has no readable header or names another identity.
        // There is one file per alias, so the selection of a device previously on this port is
        // overwritten.
        const auto defaults = defaultsFor(identity);
        if (storeSelectors(alias, identity, defaults)) {
            spdlog::info("No selector file or differing selectors for {}", alias);
            updateFilters(alias, defaults);
            setIdentity(alias, identity);
        }
    } catch (const std::exception& error) {
        spdlog::error("DataSelector::onConnectivityEvent() - {}", error.what());
    }
}

void DataSelector::onConditionEvent(const ConditionEvent& event) {
    const auto alias = formatDeviceAlias(event.masterName, event.port);
    try {
        auto aliasLock = aliasLocks.lock(alias);
        const auto cached = cachedIdentity(alias);
        // Nothing to adjust yet: the connectivity event that introduces the device brings its
        // condition along.
        if (!cached) {
            return;
        }
        // Only a changed condition of the cached device counts; a different device is left to
        // onConnectivityEvent.
        if (event.vendorId == cached->vendorId && event.deviceId == cached->deviceId &&
            event.iolRev == cached->iolRev && event.condition != cached->condition) {
            SelectorIdentity changed = *cached;
            changed.condition = event.condition;
            // The list of process data items depends on the condition, so the selection starts
            // again from defaults. Going from 0 to 2 and back to 0 yields defaults both times, not
            // the earlier selection.
            installDefaults(alias, changed);
            spdlog::info("Adjusted data-selectors for {} due to condition change from {} to {}", alias,
                         static_cast<unsigned>(cached->condition), static_cast<unsigned>(event.condition));
        }
    } catch (const std::exception& error) {
        spdlog::error("DataSelector::onConditionEvent() - {}", error.what());
    }
}

void DataSelector::onIoddEvent(const IoddEvent& event) {
    const auto alias = formatDeviceAlias(event.masterName, event.port);
    spdlog::info("DataSelector::onIoddEvent() called for {} with vendorId={}, deviceId={} and iolrev={}", alias,
                 event.vendorId, event.deviceId, event.iolRev);
    const SelectorIdentity identity{event.condition, event.iolRev, event.deviceId, event.vendorId};
    try {
        auto aliasLock = aliasLocks.lock(alias);
        if (event.ioddAvailable != 0) {
            SelectorIdentity loaded;
            std::vector<SelectorItem> items;
            // A selection that loads is kept, so uploading an IODD does not undo a user's choice.
            if (loadSelectors(alias, loaded, items) && !items.empty()) {
                spdlog::info("DataSelector::onIoddEvent() have valid selectors for {}", alias);
            } else if (installDefaults(alias, identity)) {
                spdlog::info("Stored default data-selectors for {} due to IODD upload", alias);
            }
            return;
        }
        // The file goes only when the IODD itself is gone. If the source still has it, the
        // selection stays on disk for the next connect.
        if (!iodd || !iodd->ioddFileExists(event.vendorId, event.deviceId, event.iolRev)) {
            const auto [exists, path] = selectorFilePath(alias);
            std::error_code error;
            // remove() returns false without an error when the file has vanished meanwhile; that
            // ends in the same warning as a real failure.
            if (exists && std::filesystem::remove(path, error) && !error) {
                spdlog::warn("Removed data-selector file {} on IODD removal", path);
            } else {
                spdlog::warn("Could not remove data-selector file {} on IODD removal", path);
            }
        }
        // Done whether or not the file was removed. With the identity gone too, the next
        // connectivity event starts from the file again, and setSelectors refuses the alias until
        // then.
        removeFilters(alias);
        {
            std::lock_guard lock(identityMutex);
            identities.erase(alias);
        }
        spdlog::info("DataSelector::onIoddEvent() removed selector filters for {} probably due to sensor disconnect",
                     alias);
    } catch (const std::exception& error) {
        spdlog::error("DataSelector::onIoddEvent() - {}", error.what());
    }
}

std::vector<SelectorItem> DataSelector::getSelectors(const std::string& alias) {
    // The alias may come from outside, so it is checked before it becomes part of a path or an
    // entry in aliasLocks.
    if (!isSafeFileAlias(alias)) {
        return {};
    }
    try {
        auto aliasLock = aliasLocks.lock(alias);
        // The file takes precedence, and one that does not load gives an empty list, not defaults.
        // Defaults are computed only when there is no file, and they are returned without being
        // stored.
        if (selectorFilePath(alias).first) {
            SelectorIdentity identity;
            std::vector<SelectorItem> items;
            if (loadSelectors(alias, identity, items)) {
                return items;
            }
            spdlog::warn("Could not load selectors for {}", alias);
            return {};
        }
        // Held while the defaults are computed, because found points into identities. The IODD
        // source must therefore not call back into anything that takes identityMutex.
        std::lock_guard lock(identityMutex);
        if (auto found = identities.find(alias); found != identities.end()) {
            return defaultsFor(found->second);
        }
    } catch (const std::exception& error) {
        spdlog::error("DataSelector::getSelectors({}) - {}", alias, error.what());
    }
    return {};
}

bool DataSelector::setSelectors(const std::string& alias, const std::vector<SelectorItem>& items) {
    // An empty selection is refused: it would leave a file with a header only, which loadSelectors
    // does not accept.
    if (alias.empty() || items.empty()) {
        return false;
    }
    try {
        auto aliasLock = aliasLocks.lock(alias);
        // The file needs a header and the caller supplies only items, so the identity has to come
        // from the cache.
        const auto identity = cachedIdentity(alias);
        if (!identity) {
            spdlog::error("setSelectors({}) called for an unconnected device", alias);
            return false;
        }
        // Written before the filter changes, so after a failed write the running filter still
        // matches the previous selection.
        if (!storeSelectors(alias, *identity, items)) {
            spdlog::error("setSelectors({}) could not store selectors", alias);
            return false;
        }
        updateFilters(alias, items);
        return true;
    } catch (const std::exception& error) {
        spdlog::error("DataSelector::setSelectors({}) - {}", alias, error.what());
        return false;
    }
}

}  // namespace veltra::qevo
