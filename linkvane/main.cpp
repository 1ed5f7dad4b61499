// linkvane: the IO-Link data provider.
//
// main fixes the configuration, builds the components in a fixed order around
// one event bus, waits for SIGTERM, SIGINT or SIGHUP and stops the components
// in a fixed order: the gatherers first, so no new measurements enter the
// pipeline while its stages are joined, and the REST server last, so requests
// are answered until the end.
#include "common/buildinfo/BuildInfo.h"
#include "common/bus/EventBus.h"
#include "common/text/QuotedText.h"
#include "linkvane/api/ApiServer.h"
#include "linkvane/core/config/ConfigLocation.h"
#include "linkvane/core/config/Configuration.h"
#include "linkvane/core/eip/EipDataGatherer.h"
#include "linkvane/core/events/EventLogger.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/gatherer/DeviceManager.h"
#include "linkvane/core/gatherer/GathererFactory.h"
#include "linkvane/core/gatherer/HostGatherer.h"
#include "linkvane/iodd/IoddStore.h"
#include "linkvane/pipeline/DataSelector.h"
#include "linkvane/pipeline/IoddStoreSource.h"
#include "linkvane/pipeline/ScriptingEngine.h"
#include "linkvane/pipeline/mqtt/MqttClient.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <pthread.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdexcept>

namespace {

using namespace veltra::qevo;

// Binds each master kind to its gatherer class. A kind that is not bound
// yields no gatherer, and the DeviceManager simply holds none of that kind.
std::shared_ptr<GathererFactory> makeGathererFactory() {
    FunctionGathererFactory::HostCreator host =  // on-board master: HostGatherer
        [](std::shared_ptr<dp::event_bus> eventBus, const std::string& configDir) -> std::shared_ptr<DataGatherer> {
        return std::make_shared<HostGatherer>(1, std::move(eventBus), configDir);
    };
    FunctionGathererFactory::EipCreator eip =   // EtherNet/IP masters: EipDataGatherer
        [](std::uint32_t number, std::shared_ptr<dp::event_bus> eventBus, const std::string& configDir,
           const std::string& ipAddress) -> std::shared_ptr<DataGatherer> {
        return std::make_shared<EipDataGatherer>(static_cast<int>(number), std::move(eventBus), configDir, ipAddress);
    };
    return std::make_shared<FunctionGathererFactory>(std::move(host), std::move(eip));
}

// Binding is immediate; the bound only covers an API thread that is slow to get going.
constexpr std::chrono::seconds kRestBindLimit{30};

// Everything main builds, in the order of creation; members are released in
// reverse order when main returns.
struct Components {
    std::shared_ptr<dp::event_bus> eventBus;
    std::shared_ptr<DataSelector> dataSelector;
    std::shared_ptr<ScriptingEngine> scriptingEngine;
    std::shared_ptr<DeviceManager> deviceManager;
    std::unique_ptr<ApiServer> apiServer;
    std::unique_ptr<MqttClient> mqttClient;
    std::shared_ptr<EventLogger> eventLogger;
};

// Stops what exists, in shutdown order. Also used when start-up fails half-way.
void stopComponents(Components& components) {
    if (components.deviceManager) {
        components.deviceManager->stopMasters();
        spdlog::info("Done joining DataGatherer threads.");
    }
    if (components.mqttClient) {
        components.mqttClient->join();
        spdlog::info("Done joining MQTT threads.");
    }
    if (components.scriptingEngine) {
        components.scriptingEngine->join();
        spdlog::info("Done joining ScriptingEngine threads.");
    }
    if (components.dataSelector) {
        components.dataSelector->join();
        spdlog::info("Done joining DataSelector threads.");
    }
    if (components.apiServer) {
        components.apiServer->join();
        spdlog::info("Done joining API threads.");
    }
}

void buildComponents(Components& components, const std::string& configDir) {
    components.eventBus = std::make_shared<dp::event_bus>();

    spdlog::info("Found {} local IODDs.", Iodd::IoddStore::getInstance().scanStore().size());
    components.dataSelector =
        std::make_shared<DataSelector>(components.eventBus, configDir, std::make_shared<IoddStoreSource>());
    components.dataSelector->start();
    components.scriptingEngine = std::make_shared<ScriptingEngine>(components.eventBus, configDir);
    components.scriptingEngine->start();

    components.deviceManager =
        std::make_shared<DeviceManager>(components.eventBus, configDir, makeGathererFactory());
    const std::uint32_t gatherers = components.deviceManager->buildMasters();

    const Configuration& configuration = Configuration::getInstance();
    spdlog::info("Going to bind REST-API to {}:{}", configuration.getRestIp(), configuration.getRestPort());
    components.apiServer =
        std::make_unique<ApiServer>(ApiAddress{configuration.getRestIp(), configuration.getRestPort()},
                                    components.deviceManager, components.dataSelector, components.scriptingEngine);
    components.apiServer->start();
    // Without its REST address linkvane is of no use, and a second linkvane
    // started by mistake must not drive the co-processor or take the broker's
    // client id from the one that holds the address: it ends before its masters
    // start (the server has logged why).
    if (!components.apiServer->waitUntilListening(kRestBindLimit)) {
        throw std::runtime_error(fmt::format("the REST-API could not be served on {}:{}", configuration.getRestIp(),
                                             configuration.getRestPort()));
    }
    components.deviceManager->startBuiltMasters();
    spdlog::info("Initialized {} gatherers", gatherers);
    components.mqttClient = std::make_unique<MqttClient>(components.eventBus);
    components.mqttClient->start();

    if (std::getenv("LINKVANE_EVENT_LOGGER") != nullptr) {
        components.eventLogger = std::make_shared<EventLogger>(components.eventBus);
    }
}

// A start-up failure must be seen even when the configured level hides errors.
void reportStartupFailure(const std::string& text) {
    if (spdlog::default_logger()->should_log(spdlog::level::err)) {
        spdlog::error("{}", text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

// The three shutdown signals reach the process only through sigwait: blocked
// here, before any thread exists, every later thread inherits the mask.
bool blockShutdownSignals(sigset_t& signals) {
    return sigemptyset(&signals) == 0 && sigaddset(&signals, SIGTERM) == 0 && sigaddset(&signals, SIGINT) == 0 &&
           sigaddset(&signals, SIGHUP) == 0 && pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

constexpr const char* kUsage =
    "usage: linkvane\n"
    "The IO-Link data provider: drives the on-board IO-Link master and EtherNet/IP masters, publishes the\n"
    "devices' data on MQTT and serves its REST API. It takes no options; it is set up by\n"
    "  $HOME/.config/linkvane/config.json  broker (default tcp://127.0.0.1:2883), REST address (default\n"
    "                                      127.0.0.1:8013), log level; written with the defaults when missing\n"
    "  IOL_COPROCESSOR_SIM=PATH            use coprocessor-sim on socket PATH instead of the SPI and GPIO devices\n"
    "  LINKVANE_EVENT_LOGGER               (any value) log every device event\n"
    "  LINKVANE_SCRIPT_MEMORY_MB=N         memory of all device script workers together (default 1024)\n"
    "SIGTERM, SIGINT or SIGHUP stop it.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string argument = argv[1];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            std::printf("Device scripts run in %s.\n", defaultScriptWorkerProgram().c_str());
            return 0;
        }
        std::fprintf(stderr, "linkvane: unknown argument %s; linkvane takes no options (see linkvane --help)\n",
                     veltra::text::quoted(argument).c_str());
        return 2;
    }
    const std::int64_t startTime = nowNanoseconds();
    setInvocationName(argc > 0 && argv[0] != nullptr ? argv[0] : "");

    spdlog::info("{} v{}", getAppName(), buildinfo::getVersion());
    spdlog::info("GIT RefSpec: {}   BuildNo.: {}", buildinfo::getGitRefSpec(), buildinfo::getBuildNumber());
    spdlog::info("GIT Commit:  {} BuildTS: {}", buildinfo::getGitCommit(), buildinfo::getBuildTimestamp());

    std::string configDir;
    try {
        spdlog::info("Using config-location: {}", getConfigLocation().string());
        Configuration& configuration = Configuration::getInstance();
        if (!configuration.load()) {
            spdlog::info("No configuration found. Creating new configuration.");
            configuration.save();
        }
        spdlog::set_level(spdlog::level::from_str(configuration.getLogLevel()));
        configDir = configuration.getConfigDir();
    } catch (const std::exception& error) {
        spdlog::error("{}", error.what());
        return 1;
    }
    spdlog::info("Startup time {}.", formatTimestamp(startTime));

    sigset_t signals;
    if (!blockShutdownSignals(signals)) {
        reportStartupFailure("Failed to install signal handlers.");
        return 1;
    }

    Components components;
    try {
        buildComponents(components, configDir);
    } catch (const std::exception& error) {
        reportStartupFailure(std::string("Start-up failed: ") + error.what());
        stopComponents(components);
        return 1;
    }

    int signal = 0;
    if (sigwait(&signals, &signal) != 0) {
        spdlog::error("Waiting for a shutdown signal failed.");
    }
    spdlog::info("Shutting down...");
    stopComponents(components);
    return 0;
}
