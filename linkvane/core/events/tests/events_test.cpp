/*
 * Checks timestamp formatting against fixed texts and runs EventLogger on a real bus while a log
 * capture collects its output. Two builders make the events, filling the fields the logger prints
 * plus a master name. The logger tests create the capture before the logger, fire events and then
 * look at the captured text.
 */
#include "linkvane/core/events/EventLogger.h"
#include "linkvane/core/events/Events.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

using namespace veltra::qevo;

namespace {

TEST(FormatTimestamp, WritesNineFractionalDigitsInUtc) {
    const struct {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000000000Z"},
        {1729174721'000000001, "2024-10-17T14:18:41.000000001Z"},
        {1729174721'123456789, "2024-10-17T14:18:41.123456789Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTimestamp(c.ns), c.text) << c.ns;
    }
}

ConnectivityEvent connectivity(int port, std::int32_t state) {
    ConnectivityEvent event;
    event.masterName = "master1";
    event.port = port;
    event.state = state;
    return event;
}

// Serves both measurement types used here, as their fields match; the type argument decides which
// handlers the bus calls.
template <typename Measurement>
Measurement measurement(int port, nlohmann::json data) {
    Measurement event;
    event.masterName = "master1";
    event.port = port;
    event.data = std::move(data);
    return event;
}

TEST(EventLogger, LogsConnectivityAndIndentedMeasurementWithoutMasterName) {
    auto bus = std::make_shared<dp::event_bus>();
    veltra::testing::LogCapture log;
    {
        EventLogger logger(bus);
        bus->fire_event(connectivity(2, kConnected));
        bus->fire_event(connectivity(2, kDisconnected));
        bus->fire_event(measurement<MeasurementEvent>(2, {{"rawData", {1, 2}}}));
        // Not a MeasurementEvent: the logger must not see it.
        bus->fire_event(measurement<TransformedMeasurementEvent>(3, {{"x", 1}}));
    }
    bus->fire_event(connectivity(4, kConnected));  // logger gone: no line
    // Comparing the whole text also proves that ports 3 and 4 and the name master1 left no trace.
    EXPECT_EQ(log.messages(),
              "EVENT port: 2 ; event: CONNECTED\n"
              "EVENT port: 2 ; event: DISCONNECTED\n"
              "DATA port: 2 ; data: {\n  \"rawData\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(EventLogger, InvalidUtf8InDataDoesNotThrow) {
    auto bus = std::make_shared<dp::event_bus>();
    veltra::testing::LogCapture log;
    EventLogger logger(bus);
    // The bytes 0xFF and 0xFE never occur in UTF-8, so a strict dump would throw here.
    EXPECT_NO_THROW(bus->fire_event(measurement<MeasurementEvent>(1, {{"name", std::string("\xff\xfe")}})));
    EXPECT_NE(log.messages().find("DATA port: 1"), std::string::npos);
}

}  // namespace
