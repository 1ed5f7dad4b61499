// Fuzz target for the time-series writer's input surface: an MQTT message
// (topic and payload) through the topic grammar, the payload checks, the
// units cache and the mapping, and every resulting point through the line
// encoder. A line that is accepted must be one line that cannot break a batch.
//
// Input: the first byte picks the topic; with its high bit set the payload is
// first given as the device's units message too. The rest is the payload; for
// the picks that fuzz the topic itself, the payload follows the first line feed.

#include "seriesfeed/LineProtocol.h"
#include "seriesfeed/MessageMapper.h"
#include "services/skeleton/Log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* const kTopics[] = {
    "veltra/qevo/master1/iolink/devices/port1/data/fromdevice",
    "veltra/qevo/master1/iolink/devices/port1/processdata",
    "veltra/qevo/m/opcua/devices/ns%3D2%3Bs%3DTemp/data",
    "veltra/external/plant 1/iolink/devices/dev 7/data",
};

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

void checkLine(const seriesfeed::services::EncodedLine& line) {
    if (!line.ok) {
        check(!line.reason.empty());
        return;
    }
    check(!line.text.empty() && line.text.front() != '#');
    check(line.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only the fuzzer's report matters: the receiver's debug lines would drown it.
    static const bool quiet = [] {
        skeleton::log::setLevel(7);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const uint8_t pick = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string topic;
    const unsigned index = pick & 7;
    if (index < 4) {
        topic = kTopics[index];
    } else {
        // The topic itself from the input, up to the first line feed.
        const auto end = rest.find('\n');
        topic = "veltra/" + std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    seriesfeed::services::MessageMapper mapper;
    if (pick & 0x80) {
        // The units topic of the same device: its kind is "units" whatever followed the device.
        const auto devices = topic.find("/devices/");
        const auto leaf = devices == std::string::npos ? devices : topic.find('/', devices + 9);
        if (leaf != std::string::npos) {
            check(mapper.handleMqttMessage(topic.substr(0, leaf) + "/units", rest).empty());
        }
    }
    for (const auto& point : mapper.handleMqttMessage(topic, rest)) {
        check(point.Fields.size() == 1 && point.Tags.size() == 1);
        checkLine(seriesfeed::services::encodeLine(point));
    }
    return 0;
}
