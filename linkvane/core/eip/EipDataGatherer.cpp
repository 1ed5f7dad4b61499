#include "linkvane/core/eip/EipDataGatherer.h"

#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/gatherer/MasterFiles.h"
#include "linkvane/core/gatherer/PortCycle.h"
#include "linkvane/core/eip/Timer.h"
#include "linkvane/core/events/Events.h"
#include "common/text/QuotedText.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/spdlog.h>
#include <pthread.h>
#include <system_error>

namespace veltra::qevo {

using eip::Bytes;

namespace {

// Ten seconds, written in nanoseconds because that is the unit of the ping timer's period.
constexpr std::int64_t kPingPeriodNs = 10'000'000'000;

// Falls back to 250 when the configuration cannot be read, so a missing or broken configuration
// does not stop a master from being loaded.
std::int64_t configuredMqttInterval() {
    try {
        return Configuration::getInstance().getMqttInterval();
    } catch (const std::exception&) {
        return 250;
    }
}

bool isEightPortProduct(std::uint16_t productCode) {
    return std::find(eip::kEightPortProductCodes.begin(), eip::kEightPortProductCodes.end(), productCode) !=
           eip::kEightPortProductCodes.end();
}

// The system errors that say "the master is not there": they lead to a retry
// with the network-issue warning.
[[noreturn]] void throwConnectionRefused() { throw std::system_error(ECONNREFUSED, std::generic_category()); }

}  // namespace

// The cycle gets this->eventBus and this->descriptions because the parameters of the same names
// have already been handed on with std::move. Members are initialised in the order of their
// declaration, so descriptions must be declared before cycle.
EipDataGatherer::EipDataGatherer(int number, std::shared_ptr<dp::event_bus> eventBus, std::string configurationDirectory,
                                 std::string ipAddress, EipEndpoints endpoints,
                                 std::shared_ptr<DeviceDescriptions> descriptions)
    : DataGatherer(static_cast<std::uint32_t>(number), std::move(eventBus), std::move(configurationDirectory)),
      endpoints(endpoints),
      descriptions(descriptions ? std::move(descriptions) : defaultDeviceDescriptions()),
      ipAddress(std::move(ipAddress)),
      cycle(CycleSettings{name, static_cast<std::uint32_t>(number), kMaxPorts, 0, kEipCycleTexts}, this->eventBus,
            this->descriptions, *this) {
    masterInfo.masterNumber = number;
    // A given address short-circuits the load, so the stored interval and identity are read from
    // the master file only when the address is empty. A failed load is logged and leaves the
    // address empty.
    if (this->ipAddress.empty() && !loadConfig()) {
        spdlog::warn("EipDataGatherer could not load config {}", configPath);
    }
    // Copied after the load, because the address and the port count may just have come from the
    // file.
    masterInfo.ipAddress = this->ipAddress;
    masterInfo.numberOfPorts = static_cast<std::int32_t>(numberOfPorts.load());
}

EipDataGatherer::~EipDataGatherer() {
    // The thread uses members of this class, so it must have ended before they are destroyed.
    // Leaving this to the base destructor would be too late, as that runs after these members are
    // gone.
    join();
}

// --- master file -----------------------------------------------------------

bool EipDataGatherer::saveConfig() {
    // Reads masterInfo without locking, so callers hold masterInfoMutex once other threads can
    // reach the object.
    EipMasterSettings settings;
    settings.ipAddress = ipAddress;
    settings.numberOfPorts = static_cast<std::int32_t>(numberOfPorts.load());
    settings.vendorId = masterInfo.vendorId;
    settings.productId = masterInfo.productId;
    settings.productName = masterInfo.productName;
    settings.serialNumber = masterInfo.serialNumber;
    settings.firmwareRevision = masterInfo.firmwareRevision;
    settings.interval = interval.load();
    return saveEipMasterFile(configPath, settings);
}

// Fills a local first, so a failed load leaves the members as they were. It takes no lock because
// the constructor calls it before the object is shared.
bool EipDataGatherer::loadConfig() {
    EipMasterSettings settings;
    settings.interval = interval.load();
    if (!loadEipMasterFile(configPath, settings, configuredMqttInterval())) {
        return false;
    }
    ipAddress = settings.ipAddress;
    // A negative count from the file becomes 0. Without the clamp, -1 would turn into the largest
    // 64-bit number and pass for a huge port count.
    numberOfPorts = static_cast<std::uint64_t>(std::max(settings.numberOfPorts, 0));
    masterInfo.vendorId = settings.vendorId;
    masterInfo.productId = settings.productId;
    masterInfo.productName = settings.productName;
    masterInfo.serialNumber = settings.serialNumber;
    masterInfo.firmwareRevision = settings.firmwareRevision;
    interval = settings.interval;
    return true;
}

// --- thread ----------------------------------------------------------------

bool EipDataGatherer::waitOrStop(std::chrono::milliseconds delay) {
    // Sleeps in slices of 20 ms, so a stop cuts even a long delay short. The result is false when
    // a stop was requested, and the steady clock keeps the delay right when the wall clock is set.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stopRequested && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !stopRequested;
}

void EipDataGatherer::run() {
    spdlog::info("EIPDataGatherer::run() called! threadId = {}  masterId = {}", threadIdAsNumber(), name);
    pthread_setname_np(pthread_self(), "EipGatherer");  // tells the thread apart in top and /proc
    reconnecting = false;
    foundUnsupported = false;
    {
        std::lock_guard lock(identityMutex);
        firstLook = FirstLook::Pending;
        unsupportedText.clear();
    }
    while (true) {
        Attempt outcome = Attempt::End;
        try {
            outcome = attempt();
        } catch (const std::system_error& error) {
            concludeFirstLook(FirstLook::NoAnswer);
            reconnecting = true;
            spdlog::warn("EipDataGatherer network issue detected ({})! Going to retry connecting to master...",
                         error.what());
            waitOrStop(endpoints.retryDelay);
            outcome = Attempt::Reconnect;
        } catch (const std::exception& error) {
            concludeFirstLook(FirstLook::NoAnswer);
            reconnecting = true;
            spdlog::error("EipDataGatherer::run() - Exception: {}", error.what());
            waitOrStop(endpoints.retryDelay);
            outcome = Attempt::Reconnect;
        }
        if (outcome == Attempt::End || !reconnecting || stopRequested) {
            break;
        }
    }
    connected = false;
    concludeFirstLook(FirstLook::NoAnswer);  // a stop before any answer
    spdlog::info("EipDataGatherer::run() finished!");
}

void EipDataGatherer::concludeFirstLook(FirstLook outcome, std::string reason) {
    {
        std::lock_guard lock(identityMutex);
        if (firstLook != FirstLook::Pending) {
            return;
        }
        firstLook = outcome;
        unsupportedText = std::move(reason);
    }
    firstLookDone.notify_all();
}

std::string EipDataGatherer::unsupportedReason() const {
    std::lock_guard lock(identityMutex);
    return unsupportedText;
}

bool EipDataGatherer::turnsOutUnsupported(std::chrono::milliseconds limit) {
    std::unique_lock lock(identityMutex);
    firstLookDone.wait_for(lock, limit, [&] { return firstLook != FirstLook::Pending; });
    return firstLook == FirstLook::Unsupported;
}

EipDataGatherer::Attempt EipDataGatherer::attempt() {
    eip::Identity identity;
    {
        std::lock_guard lock(sessionMutex);
        session.reset();
        session = std::make_shared<eip::EipSession>(ipAddress, endpoints.tcpPort, endpoints.sessionTimeout);
        const auto reply = session->sendRRData(eip::identityReadRequest());
        if (reply.generalStatus != eip::kStatusSuccess) {
            throw eip::ProtocolError(fmt::format("identity read failed with status {}", reply.generalStatus));
        }
        identity = eip::decodeIdentityAttributes(reply.data);
    }
    reconnecting = false;
    const auto revision = identity.revisionText();
    spdlog::info("EIP-Master with vendorId:{} deviceType:{} prodCode:{} revStr:{} status:{} serialNo:{} prodName:{}",
                 identity.vendorId, identity.deviceType, identity.productCode, revision, identity.status,
                 identity.serialNumber, identity.productName);

    auto manager = std::make_shared<eip::ConnectionManager>(endpoints.udpPort);
    // What an adapter that is no IO-Link master of ours is, in the words the REST answer and the log use.
    const auto refuse = [&](const char* what) {
        foundUnsupported = true;
        concludeFirstLook(FirstLook::Unsupported,
                          fmt::format("{} is {}: product \"{}\", vendor id {}, product code {}", ipAddress, what,
                                      text::forLog(identity.productName), identity.vendorId, identity.productCode));
        return Attempt::End;
    };
    if (identity.vendorId != eip::kVeltraVendorId) {
        spdlog::warn("Cannot use unsupported master: {}  vendorId != {}", text::forLog(identity.productName),
                     identity.vendorId);
        return refuse("no IO-Link master this gateway can serve");
    }
    std::uint64_t portCount = 0;
    std::shared_ptr<eip::ConnectionParameters> parameters;
    if (identity.productCode == eip::kFourPortProductCode) {
        portCount = 4;
        parameters = eip::makeForwardOpenParameters(4, 0x00, 0x55, std::vector<Bytes>(4, Bytes(24, 0)));
    } else if (isEightPortProduct(identity.productCode)) {
        portCount = 8;
        parameters = eip::makeForwardOpenParameters(8, 0x55, 0x55, std::vector<Bytes>(8, Bytes(24, 0)));
    } else {
        spdlog::warn("Currently unsupported Veltra EIP master: {}", text::forLog(identity.productName));
        return refuse("an IO-Link master of a kind this gateway cannot serve");
    }
    concludeFirstLook(FirstLook::Served);
    {
        std::lock_guard lock(inputMutex);
        inputAssembly.assign(eip::inputAssemblySize(portCount), 0);
    }
    {
        std::lock_guard lock(outputMutex);
        outputAssembly.assign(eip::outputAssemblySize(portCount), 0);
    }
    numberOfPorts = portCount;
    {
        std::lock_guard lock(masterInfoMutex);
        masterInfo.masterNumber = static_cast<std::int32_t>(number);
        masterInfo.numberOfPorts = static_cast<std::int32_t>(portCount);
        masterInfo.ipAddress = ipAddress;
        masterInfo.productId = std::to_string(identity.productCode);
        masterInfo.productName = identity.productName;
        masterInfo.serialNumber = std::to_string(identity.serialNumber);
        masterInfo.vendorId = std::to_string(identity.vendorId);
        masterInfo.firmwareRevision = revision;
        saveConfig();
    }

    std::weak_ptr<eip::IoConnection> connection;
    {
        std::lock_guard lock(sessionMutex);
        connection = manager->forwardOpen(*session, *parameters);
    }
    if (!manager->hasOpenConnections()) {
        spdlog::info("Forward Open for implicit messages failed.");
        throwConnectionRefused();
    }
    if (auto io = connection.lock()) {
        io->setReceiveDataListener([this](std::uint32_t runIdle, std::uint16_t sequence, const Bytes& data) {
            onReceiveData(runIdle, sequence, data);
        });
        io->setSendDataListener([this](Bytes& data) { onSendData(data); });
        io->setCloseListener([this] { onConnectionClosed(); });
    }
    stopConnectionThread = false;
    connectionManager = manager;
    connectionThread = std::thread(&EipDataGatherer::handleConnection, this, manager);

    // Whatever ends the attempt, the connection thread and the timer end with it.
    struct Teardown {
        EipDataGatherer& gatherer;
        std::unique_ptr<Timer> timer;
        ~Teardown() {
            gatherer.stopHandleConnection();
            if (timer) {
                timer->stop();
            }
        }
    } teardown{*this, nullptr};
    teardown.timer = std::make_unique<Timer>([this] { pingConnection(); }, kPingPeriodNs);

    connected = true;
    spdlog::info("EIP master: {} entering main loop!", number);
    mainLoop();

    stopHandleConnection();
    try {
        std::lock_guard lock(sessionMutex);
        manager->forwardClose(*session, connection);
    } catch (const std::exception& error) {
        // The master may already be gone; the next attempt finds out.
        spdlog::debug("EipDataGatherer - Forward Close failed: {}", error.what());
    }
    return Attempt::Reconnect;
}

void EipDataGatherer::mainLoop() {
    using Clock = std::chrono::steady_clock;
    // The cycle was built for kMaxPorts ports, so the count is limited to that number.
    const auto count = std::min<std::uint64_t>(numberOfPorts.load(), kMaxPorts);
    cycle.begin(count);
    struct EndCycle {
        GathererCycle& cycle;
        // Pairs end() with begin() even when a cycle throws.
        ~EndCycle() { cycle.end(); }
    } endCycle{cycle};
    // One cycle: measurements only when publishing; device events always. The
    // ports are read from one copy of the input assembly, so the image cannot
    // change during a cycle.
    const auto runCycle = [&](bool publish) {
        bool readable = false;
        {
            // Held for the copy only, so the connection thread can store new input while slow
            // parameter reads go on in the cycle. An image of the wrong size is not copied, and
            // the cycle is told that the ports are not readable.
            std::lock_guard lock(inputMutex);
            readable = count > 0 && inputAssembly.size() == eip::inputAssemblySize(count);
            if (readable) cycleInput = inputAssembly;
        }
        cycle.run(count, publish, readable);
    };
    CyclePacer pacer(Clock::now());
    // Both flags may be set by other threads and are checked between steps, so a running cycle is
    // completed first. The interval is read anew in each pass, which lets setInterval() take
    // effect without a reconnect.
    while (!stopRequested && !reconnecting) {
        const auto now = Clock::now();
        // A zero or negative interval would make every pass a publish cycle
        // without a pause; one millisecond is the shortest rate we run.
        const auto rate = std::max<std::int64_t>(interval.load(), 1);
        switch (pacer.next(now, rate)) {
            case CyclePacer::Step::Publish:
                runCycle(true);
                break;
            case CyclePacer::Step::Silent:
                runCycle(false);
                break;
            case CyclePacer::Step::Pause:
                pacer.pause(rate);
                break;
        }
    }
}

// Takes its own shared pointer, so the manager outlives this thread's use of it. Exceptions are
// caught inside because one that left a thread function would end the process.
void EipDataGatherer::handleConnection(std::shared_ptr<eip::ConnectionManager> manager) {
    pthread_setname_np(pthread_self(), "EipConnection");  // not the gatherer's name it inherits
    try {
        while (!stopConnectionThread) {
            // Returns at the next datagram or due send at the latest; a stop interrupts it.
            manager->handleConnections(std::chrono::milliseconds(500));
            if (!manager->hasOpenConnections()) {
                spdlog::warn("handleConnection oopsie lost connection?");
                // Ends the main loop, whose thread then tears the connection down and builds a new
                // one. This thread does not reconnect by itself.
                reconnecting = true;
                break;
            }
        }
    } catch (const std::exception& error) {
        // The I/O connection is in an unknown state: the gatherer connects anew.
        spdlog::error("EipDataGatherer::handleConnection() - Exception: {}", error.what());
        reconnecting = true;
    }
    spdlog::info("EipDataGatherer::handleConnection() - done.");
}

// Does nothing when no thread is running, so a repeated call is harmless. The caller must not hold
// inputMutex or outputMutex: the listeners take them in the thread being joined, and the join
// would wait forever.
void EipDataGatherer::stopHandleConnection() {
    if (!connectionThread.joinable()) {
        return;
    }
    spdlog::info("EipDataGatherer::stopHandleConnection() - call.");
    // Set before the interrupt. In the other order the thread could wake, find the flag still
    // false and wait for up to another 500 ms.
    stopConnectionThread = true;
    if (auto manager = connectionManager.lock()) {
        manager->interrupt();
    }
    connectionThread.join();
    spdlog::info("EipDataGatherer::stopHandleConnection() - done.");
}

// Sends a small request over the session to find a dead master even when nobody reads parameters.
// One failure is enough to start a reconnect.
void EipDataGatherer::pingConnection() {
    spdlog::debug("Ping connection");
    try {
        std::lock_guard lock(sessionMutex);
        if (!session) {
            // Caught by the handler below, like the failed status further down, so that all
            // failures end in the same place and none leaves the timer callback.
            throwConnectionRefused();
        }
        const auto reply = session->sendRRData(eip::identityPingRequest());
        if (reply.generalStatus != eip::kStatusSuccess) {
            spdlog::debug("Ping failed. Status: {}", reply.generalStatus);
            throwConnectionRefused();
        }
    } catch (const std::exception& error) {
        spdlog::error("Exception in EipDataGatherer::pingConnection() - {}", error.what());
        reconnecting = true;
    }
}

void EipDataGatherer::onReceiveData(std::uint32_t, std::uint16_t, const Bytes& data) {
    std::lock_guard lock(inputMutex);
    // The expected size follows from the port count, 196 bytes for 4 ports. A datagram of another
    // size is dropped and the last good image stays in use.
    if (data.size() != eip::inputAssemblySize(numberOfPorts.load())) {
        spdlog::warn("Size mismatch when reading PD inputs!");
        return;
    }
    inputAssembly = data;
}

void EipDataGatherer::onSendData(Bytes& data) {
    // The whole image is copied under the lock, so a port's data cannot go out half written. The
    // image is kept, and the same outputs are sent again until a setter changes them.
    std::lock_guard lock(outputMutex);
    data = outputAssembly;
}

// Logs only. The reconnect is started by handleConnection() when it finds no open connection left.
void EipDataGatherer::onConnectionClosed() { spdlog::info("EIP connection closed!"); }

// --- the ports as the shared cycle reads them ------------------------------

bool EipDataGatherer::readPort(std::size_t i, PortData& port) {
    const auto count = std::min<std::uint64_t>(numberOfPorts.load(), kMaxPorts);
    // The blocks follow a header of one byte per port. Port 2 of a 4-port master starts at 4 + 48
    // * 2 = 100, so its status is byte 132, its vendor id bytes 134 and 135, and its device id
    // bytes 136 to 138.
    const std::size_t block = count + eip::kPortBlockSize * i;
    // The highest byte read below is block + 38, so the image must hold at least block + 39 bytes.
    if (block + 39 > cycleInput.size()) {
        return false;
    }
    const auto status = cycleInput[block + 32];
    const auto pdStatus = cycleInput[block + 33];
    // Both ids are stored with the high byte first: the bytes 0x01 0x36 give vendor id 0x0136,
    // which is 310.
    const std::uint16_t vendorId = static_cast<std::uint16_t>((cycleInput[block + 34] << 8) | cycleInput[block + 35]);
    const std::uint32_t deviceId = (static_cast<std::uint32_t>(cycleInput[block + 36]) << 16) |
                                   (static_cast<std::uint32_t>(cycleInput[block + 37]) << 8) | cycleInput[block + 38];
    // An absent device leaves the port's data as they were.
    if ((status & 0x03) != 0x03 || vendorId == 0 || deviceId == 0) {
        return false;
    }
    port.input.assign(cycleInput.begin() + static_cast<std::ptrdiff_t>(block),
                      cycleInput.begin() + static_cast<std::ptrdiff_t>(block + eip::kProcessDataSize));
    port.vendorId = vendorId;
    port.deviceId = deviceId;
    // A set bit 2 marks the process data as invalid. The port still counts as read, so the device
    // stays known while its data are not usable.
    port.valid = (pdStatus & 0x04) == 0;
    return true;
}

std::optional<std::vector<std::uint8_t>> EipDataGatherer::readIdentificationParameter(std::size_t index,
                                                                                    std::uint16_t isduIndex,
                                                                                    std::uint8_t subindex) {
    // Uses the variant that repeats the request while the master is busy. An empty value and a
    // failed read look the same here, and both become nullopt.
    auto bytes = internalReadRawParameter(static_cast<std::int32_t>(index), isduIndex, subindex);
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

std::vector<std::uint8_t> EipDataGatherer::readConditionParameter(std::size_t index, std::uint16_t isduIndex,
                                                                  std::uint8_t subindex) {
    // Makes a single try, unlike the identification read above, so a busy master does not hold up
    // the cycle with repeated waits.
    return readRawParameter(static_cast<std::int32_t>(index), isduIndex, subindex);
}

// --- device access ---------------------------------------------------------

bool EipDataGatherer::portValid(std::int32_t port) const {
    return port >= 0 && static_cast<std::uint64_t>(port) < std::min<std::uint64_t>(numberOfPorts.load(), kMaxPorts);
}

// connected keeps its value during a retry, so reconnecting is what makes this false from the loss
// of the link until the next identity read succeeds.
bool EipDataGatherer::isConnected() { return isRunning() && connected && !reconnecting; }

MasterInfo EipDataGatherer::getMasterInfo() {
    std::lock_guard lock(masterInfoMutex);
    MasterInfo copy = masterInfo;
    // The live values replace those stored in masterInfo, which are not kept up to date when the
    // link or the interval changes.
    copy.connected = isConnected();
    copy.interval = interval.load();
    return copy;
}

bool EipDataGatherer::setInterval(std::int64_t intervalMs) {
    // Stored before the file is written, so the new rate applies even when the save fails and
    // false is returned.
    interval = intervalMs;
    std::lock_guard lock(masterInfoMutex);
    // The caller learns when the new rate could not be kept for the next start.
    return saveConfig();
}

std::int64_t EipDataGatherer::getInterval() { return interval.load(); }

std::vector<DeviceRecord> EipDataGatherer::getDevices() {
    if (!isConnected()) {
        return {};
    }
    return cycle.records(std::min<std::uint64_t>(numberOfPorts.load(), kMaxPorts));
}

DeviceRecord EipDataGatherer::getDevice(std::int32_t port) {
    if (!isConnected() || !portValid(port)) {
        return {};
    }
    return cycle.record(static_cast<std::size_t>(port));
}

ProcessDataSnapshot EipDataGatherer::getProcessData(std::int32_t port) {
    if (!isConnected() || !portValid(port)) {
        return {};
    }
    return cycle.snapshot(static_cast<std::size_t>(port));
}

bool EipDataGatherer::setProcessData(std::int32_t port, const std::vector<std::uint8_t>& data, bool) {
    // Accepts 1 to 32 bytes. Data shorter than 32 bytes replace the start of the port's block and
    // leave its remaining bytes as they were.
    if (!isConnected() || !portValid(port) || data.empty() || data.size() > eip::kProcessDataSize) {
        return false;
    }
    {
        std::lock_guard lock(outputMutex);
        // Port 5 of an 8-port master starts at 6 + 32 * 5 = 166, and port 2 of a 4-port master at
        // 2 + 32 * 2 = 66.
        const auto offset = eip::outputHeaderSize(numberOfPorts.load()) + eip::kProcessDataSize * static_cast<std::size_t>(port);
        if (offset + data.size() > outputAssembly.size()) {
            return false;
        }
        std::copy(data.begin(), data.end(), outputAssembly.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    cycle.setOutput(static_cast<std::size_t>(port), data);
    spdlog::debug("Set ProcessData port:{} data:{:Xspa} result:{}", port, spdlog::to_hex(data), true);
    // True means the data are in the output image; they leave when the I/O connection next calls
    // onSendData().
    return true;
}

bool EipDataGatherer::readPin2(std::int32_t port, bool& value) {
    value = false;
    if (!isConnected() || !portValid(port)) {
        return false;
    }
    std::lock_guard lock(inputMutex);
    // Ports 0 to 3 use byte 0 and ports 4 to 7 byte 1, with two bits per port of which the upper
    // one is pin 2. Port 6 is therefore bit 5 of byte 1. The newest input image is read, not the
    // copy made for the cycle.
    const std::size_t byte = port < 4 ? 0 : 1;
    const int bit = 2 * (port % 4) + 1;
    if (inputAssembly.size() <= byte) {
        return false;
    }
    value = (inputAssembly[byte] >> bit) & 1;
    return true;
}

bool EipDataGatherer::writePin2(std::int32_t port, bool value) {
    if (!isConnected() || !portValid(port)) {
        return false;
    }
    std::lock_guard lock(outputMutex);
    const std::size_t byte = port < 4 ? 0 : 1;
    // The same bit positions as in readPin2(), but in the output header: port 6 gives the mask
    // 0x20 in byte 1. Setting or clearing through the mask keeps the bits of the other ports.
    const auto mask = static_cast<std::uint8_t>(1u << (2 * (port % 4) + 1));
    if (outputAssembly.size() <= byte) {
        return false;
    }
    if (value) {
        outputAssembly[byte] |= mask;
    } else {
        outputAssembly[byte] &= static_cast<std::uint8_t>(~mask);
    }
    return true;
}

// The value is left as the caller passed it.
bool EipDataGatherer::readPin4(std::int32_t, bool&) { return false; }

bool EipDataGatherer::writePin4(std::int32_t port, bool) {
    if (isConnected() && portValid(port)) {
        spdlog::warn("EipDataGatherer - writePin4() not supported");
    }
    return false;
}

bool EipDataGatherer::setPortMode(std::int32_t, std::uint8_t, std::uint8_t) {
    spdlog::warn("EipDataGatherer - setPortMode() not supported!");
    return false;
}

bool EipDataGatherer::getPortModes(std::int32_t port, std::uint8_t& cqMode, std::uint8_t& iqMode) {
    if (!isConnected() || !portValid(port)) {
        return false;
    }
    // The same fixed modes are reported for each valid port; the master is not asked.
    cqMode = 12;
    iqMode = 0x10;
    return true;
}

// Holds the lock for the whole exchange, so a slow request delays the ping and other parameter
// access. Returns nullopt without a session and lets exceptions from the exchange pass to the
// caller.
std::optional<eip::MessageReply> EipDataGatherer::explicitRequest(const Bytes& request) {
    std::lock_guard lock(sessionMutex);
    if (!session) {
        return std::nullopt;
    }
    return session->sendRRData(request);
}

std::vector<std::uint8_t> EipDataGatherer::readRawParameter(std::int32_t port, std::uint32_t index,
                                                            std::uint32_t subindex) {
    // The ranges are checked before the casts below, which would otherwise cut an index of 0x10000
    // down to 0 and read a different parameter. An empty result stands for all failures alike.
    if (!isConnected() || !portValid(port) || index > 0xFFFF || subindex > 0xFF) {
        return {};
    }
    spdlog::debug("EipDataGatherer::readRawParameter({}, {}, {}) called", port, index, subindex);
    try {
        const auto reply = explicitRequest(eip::isduReadRequest(static_cast<unsigned>(port),
                                                                static_cast<std::uint16_t>(index),
                                                                static_cast<std::uint8_t>(subindex)));
        if (!reply) {
            return {};
        }
        if (reply->generalStatus != eip::kStatusSuccess) {
            spdlog::warn("EipDataGatherer::readRawParameter({}, {}, {}) failed with {:x}", port, index, subindex,
                         reply->generalStatus);
            return {};
        }
        return eip::isduReadValue(reply->data).value_or(Bytes{});
    } catch (const std::exception& error) {
        spdlog::warn("EipDataGatherer::readRawParameter() - Error: {}", error.what());
        return {};
    }
}

std::vector<std::uint8_t> EipDataGatherer::internalReadRawParameter(std::int32_t port, std::uint32_t index,
                                                                    std::uint32_t subindex) {
    if (!connected || index > 0xFFFF || subindex > 0xFF || port < 0) {
        return {};
    }
    spdlog::debug("EipDataGatherer::internalReadRawParameter({}, {}, {}) called", port, index, subindex);
    try {
        const auto request = eip::isduReadRequest(static_cast<unsigned>(port), static_cast<std::uint16_t>(index),
                                                  static_cast<std::uint8_t>(subindex));
        // Makes up to ten tries with a one-second wait after each busy answer, so a master that
        // stays busy holds the gatherer thread for about ten seconds. Other error statuses end the
        // read at once.
        for (int attemptNumber = 0; attemptNumber < 10; ++attemptNumber) {
            const auto reply = explicitRequest(request);
            if (!reply) {
                return {};
            }
            if (reply->generalStatus == eip::kStatusSuccess) {
                return eip::isduReadValue(reply->data).value_or(Bytes{});
            }
            if (reply->generalStatus != eip::kStatusResourceUnavailable) {
                spdlog::warn("EipDataGatherer::internalReadRawParameter({}, {}, {}) failed with {:x}", port, index,
                             subindex, reply->generalStatus);
                return {};
            }
            spdlog::warn("EipDataGatherer::internalReadRawParameter({}, {}, {}) failed with RESOURCE_UNAVAILABLE retry",
                         port, index, subindex);
            // The session lock is free during this wait, so other requests can go through. A stop
            // or a lost link ends the retries early.
            if (!waitOrStop(std::chrono::seconds(1)) || reconnecting) {
                return {};
            }
        }
        return {};
    } catch (const std::exception& error) {
        spdlog::warn("EipDataGatherer::internalReadRawParameter() - Error: {}", error.what());
        return {};
    }
}

bool EipDataGatherer::writeRawParameter(std::int32_t port, const std::vector<std::uint8_t>& data, std::uint32_t index,
                                        std::uint32_t subindex) {
    if (!isConnected() || !portValid(port) || index > 0xFFFF || subindex > 0xFF || data.empty()) {
        return false;
    }
    try {
        const auto reply = explicitRequest(eip::isduWriteRequest(
            static_cast<unsigned>(port), static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex), data));
        // A successful general status is not enough: the reply data must also show that the write
        // was accepted.
        const bool result = reply && reply->generalStatus == eip::kStatusSuccess && eip::isduWriteAccepted(reply->data);
        bool condUpdated = false;
        if (result) {
            // A successful write may have changed the condition held in the port's record, so the
            // record is brought up to date here. Whether that worked is only logged and does not
            // alter the result of the write.
            condUpdated = cycle.changeCondition(static_cast<std::size_t>(port), [&](DeviceRecord& record) {
                return refreshConditionAfterWrite(record, port, data, index, subindex);
            });
        }
        spdlog::debug("WriteParam port:{} idx:{} subidx:{} data:{:Xspa} condUpdated:{} result:{}", port, index,
                      subindex, spdlog::to_hex(data), condUpdated, result);
        return result;
    } catch (const std::exception& error) {
        spdlog::warn("EipDataGatherer::writeRawParameter() - Error: {}", error.what());
        return false;
    }
}

// Decides whether a write can have changed the stored condition and, if so, reads it back from the
// device. The result tells whether the record was updated.
bool EipDataGatherer::refreshConditionAfterWrite(DeviceRecord& record, std::int32_t port,
                                                 const std::vector<std::uint8_t>& data, std::uint32_t index,
                                                 std::uint32_t subindex) {
    if (!record.conditionRead) {
        return false;
    }
    const bool hitsCondition = index == record.conditionIndex && subindex == record.conditionSubindex;
    if (hitsCondition && data.size() == 1) {
        // Writing the value already stored needs no read, except at index 2, where the stored
        // value does not tell what the write has done.
        if (data[0] == record.condition && record.conditionIndex != 2) {
            return false;
        }
        const auto bytes = readRawParameter(port, record.conditionIndex, record.conditionSubindex);
        // The value read back must match the one written. With a stored condition of 1, writing 3
        // and reading 3 stores 3, while reading 0 leaves the record at 1. At index 2 a differing
        // value is accepted too.
        if (bytes.size() == 1 && (bytes[0] == data[0] || record.conditionIndex == 2)) {
            record.condition = bytes[0];
            return true;
        }
        return false;
    }
    // Only writes to index 2 go on from here, either because the condition lies elsewhere or
    // because the data are not one byte long. With the condition at index 36, a write to index 2
    // leads to a read of 36, and a single byte is taken over whatever its value.
    if (hitsCondition ? record.conditionIndex != 2 : index != 2) {
        return false;
    }
    const auto bytes = readRawParameter(port, record.conditionIndex, record.conditionSubindex);
    if (bytes.size() == 1) {
        record.condition = bytes[0];
        return true;
    }
    return false;
}

}  // namespace veltra::qevo
