// The input side without a network: topic grammar, payload checks, the units
// cache and the mapping of one message to measurements.
#include "common/testing/LogCapture.h"
#include "seriesfeed/MessageMapper.h"
#include "seriesfeed/TopicGrammar.h"
#include "seriesfeed/VeltraPayload.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

using namespace seriesfeed::services;
using nlohmann::json;

namespace {

// Both topics name the same source and device, so units announced on kUnits apply to the values
// sent on kData.
const std::string kData = "veltra/qevo/master1/iolink/devices/port1/data/fromdevice";
const std::string kUnits = "veltra/qevo/master1/iolink/devices/port1/units";

// Gives the raw message text as it would arrive. The data goes in unchecked, so that cases can
// also pass a broken one.
std::string payload(const json& data, const std::string& timestamp = "2024-10-16T08:10:33.5Z") {
    return json{{"timestamp", timestamp}, {"type", "dataFromDevice"}, {"data", data}}.dump();
}

// Wraps the items in a data object that passes the validity check, which leaves the items
// themselves as the only thing under test.
std::string dataPayload(const json& items) {
    return payload({{"isValid", true}, {"items", items}});
}

// One topic and what parseTopic must make of it; an empty expectation means the topic is refused.
struct TopicCase {
    const char* topic;
    std::optional<TopicInfo> expected;  // whole left empty: filled from topic
};

TEST(TopicGrammar, FindsSourceProtocolDeviceAndKind) {
    // The first part of the path decides the set of characters for the source: "master.1" is
    // refused under qevo, while "plant 1.~%" passes under external. The kind ends at the first
    // character that is no part of a word, so "data-x/y" gives "data". What follows the kind is
    // free except for a line break.
    const TopicCase cases[] = {
        {"veltra/qevo/master1/iolink/devices/port1/data/fromdevice",
         TopicInfo{"", "master1", "iolink", "port1", "data"}},
        {"veltra/qevo/master1/iolink/devices/port1/units", TopicInfo{"", "master1", "iolink", "port1", "units"}},
        {"veltra/qevo/master1/iolink/devices/port1/events", TopicInfo{"", "master1", "iolink", "port1", "events"}},
        {"veltra/qevo/my-master_2/opcua/devices/ns%3D2%3Bs%3DX/processdata",
         TopicInfo{"", "my-master_2", "opcua", "ns%3D2%3Bs%3DX", "processdata"}},
        // The kind may be empty, and anything may follow it.
        {"veltra/qevo/m/iolink/devices/port1/", TopicInfo{"", "m", "iolink", "port1", ""}},
        {"veltra/qevo/m/iolink/devices/port1/data-x/y", TopicInfo{"", "m", "iolink", "port1", "data"}},
        // External sources take the wider set, blanks and "~" included.
        {"veltra/external/plant 1.~%/opcua/devices/dev 7/data", TopicInfo{"", "plant 1.~%", "opcua", "dev 7", "data"}},
        {"veltra/external/src/iolink/devices/d\tx/data", TopicInfo{"", "src", "iolink", "d\tx", "data"}},
        // Refused: wrong root, a source outside its set, missing parts, a slash in the device.
        {"veltra/other/master1/iolink/devices/port1/data", std::nullopt},
        {"veltra/qevo/master.1/iolink/devices/port1/data", std::nullopt},
        {"veltra/qevo/master1/iolink/port1/data", std::nullopt},
        {"veltra/qevo/master1/iolink/devices/port1", std::nullopt},
        {"veltra/qevo/master1/io-link/devices/port1/data", std::nullopt},
        {"veltra/qevo/master1/iolink/devices/po,rt1/data", std::nullopt},
        {"veltra/qevo//iolink/devices/port1/data", std::nullopt},
        {"veltra/qevo/master1/iolink/devices/port1/data/\nmore", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // A copy is filled in because the table is const. The whole topic is always the input
        // itself, so the table does not repeat it.
        auto expected = c.expected;
        if (expected) {
            expected->whole = c.topic;
        }
        EXPECT_EQ(parseTopic(c.topic), expected) << c.topic;
    }
}

TEST(TopicGrammar, QueryUnescapeDecodesPercentAndPlus) {
    // "+" stands for a blank, as in a URL query, and %3D and %3B for "=" and ";".
    EXPECT_EQ(queryUnescape("ns%3D2%3Bs%3DTemp+1"), "ns=2;s=Temp 1");
    EXPECT_EQ(queryUnescape("plain"), "plain");
    std::string error;
    // The faults are an escape cut short, one with digits that are not hexadecimal, and a lone
    // percent sign. The error pointer may be left out, as the calls after this one do.
    EXPECT_EQ(queryUnescape("bad%4", &error), std::nullopt);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(queryUnescape("bad%zz"), std::nullopt);
    EXPECT_EQ(queryUnescape("%"), std::nullopt);
}

TEST(PayloadChecks, FirstFailingCheckNamesTheFault) {
    // Apart from the last, each text has a single fault, so the message can come from one check
    // only. The exact wording is compared.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"t","data":{}})", "invalid JSON (timestamp is missing)"},
        {R"({"timestamp":5,"type":"t","data":{}})", "invalid JSON (timestamp not a string)"},
        {R"({"timestamp":"2024-10-16T08:10:33","type":"t","data":{}})", "invalid timestamp"},
        {R"({"timestamp":"2024-10-16T08:10:33Z","data":{}})", "invalid JSON (type is missing)"},
        {R"({"timestamp":"2024-10-16T08:10:33Z","type":[],"data":{}})", "invalid JSON (type not a string)"},
        {R"({"timestamp":"2024-10-16T08:10:33Z","type":"t"})", "invalid JSON (data is missing)"},
        {R"({"timestamp":"2024-10-16T08:10:33Z","type":"t","data":[1]})", "invalid JSON (data not an object)"},
        // The order of the checks: a missing timestamp is named before a missing type.
        {R"({"data":5})", "invalid JSON (timestamp is missing)"},
    };
    for (const auto& [text, error] : cases) {
        const auto result = parseVeltraPayload(text);
        EXPECT_FALSE(result.payload) << text;
        EXPECT_EQ(result.error, error) << text;
    }
}

TEST(PayloadChecks, UndecodableBytesGiveTheDecodersError) {
    // "[1,2]" is valid JSON but no object; NaN and Infinity are no JSON at all, and the byte 0xff
    // is never valid in UTF-8. The wording belongs to the decoder, so it is enough that there is
    // some.
    for (const std::string& text : std::vector<std::string>{"not json", "{\"timestamp\":", "[1,2]", "NaN", "{\"a\":Infinity}", "",
                                   std::string("{\"a\":\"\xff\"}")}) {
        const auto result = parseVeltraPayload(text);
        EXPECT_FALSE(result.payload) << text;
        EXPECT_FALSE(result.error.empty()) << text;
    }
}

TEST(PayloadChecks, TimestampLayout) {
    using std::chrono::nanoseconds;
    // The offset is taken off the local time: 08:10:33.5-01:30 is 09:40:33.5 in UTC, 5400 seconds
    // more than 08:10:33.5Z. Before 1970 the fraction still counts forward, so 23:59:59.999999999
    // is -1 and not a larger step back. At the lower end the whole second, -9223372037, times a
    // billion is already below the 64-bit range and only the fraction .145224192 brings the sum
    // back in. A range check therefore has to look at the finished sum, offset included, as the
    // 2262-04-12T01:47:16 case shows.
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-10-16T08:10:33Z", 1729066233000000000LL},
        {"2024-10-16T10:10:33+02:00", 1729066233000000000LL},
        {"2024-10-16T08:10:33.123456789Z", 1729066233123456789LL},
        {"2024-10-16T08:10:33.5-01:30", 1729071633500000000LL},
        {"1969-12-31T23:59:59.999999999Z", -1},
        // The forms RFC 3339 allows besides: "t" and "z" in lower case, a blank for the "T".
        {"2024-10-16t08:10:33z", 1729066233000000000LL},
        {"2024-10-16 08:10:33Z", 1729066233000000000LL},
        {"2024-10-16 08:10:33.5+00:00", 1729066233500000000LL},
        {"2024-10-16T08:10:33-23:59", 1729152573000000000LL},
        {"2024-10-16T08:10:33+23:59", 1728979893000000000LL},
        {"2024-10-16T08:10:33", std::nullopt},             // no zone
        {"2024-10-16T08:10:33+24:00", std::nullopt},       // offsets end at 23:59
        {"2024-10-16T00:00:00-24:00", std::nullopt},
        {"2024-10-16T08:10:33+02:60", std::nullopt},
        {"2024-10-16  08:10:33Z", std::nullopt},
        {"2024-10-16_08:10:33Z", std::nullopt},
        {"2024-10-16T08:10:33 Z", std::nullopt},
        {"2024-10-16T08:10:33.1234567891Z", std::nullopt},  // ten digits
        {"2024-10-16T08:10:33.Z", std::nullopt},
        {"2024-02-30T08:10:33Z", std::nullopt},
        {"2024-10-16T24:00:00Z", std::nullopt},
        {"2024-10-16T08:10:60Z", std::nullopt},
        {"2024-10-16T08:10:33+0200", std::nullopt},
        {"2024-10-16T08:10:33Zjunk", std::nullopt},
        // The ends of 64-bit nanoseconds, and beyond them (the encoder refuses the very ends
        // the database does not take).
        {"1677-09-21T00:12:43.145224194Z", -9223372036854775806LL},
        {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<long long>::min()},
        {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<long long>::max()},
        {"2262-04-12T01:47:16.854775807+02:00", std::numeric_limits<long long>::max()},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-12T00:00:00Z", std::nullopt},
        {"1677-09-21T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
    };
    for (const auto& [text, nanos] : cases) {
        const auto parsed = parseTimestamp(text);
        if (nanos) {
            // An ASSERT, since the next line dereferences the result.
            ASSERT_TRUE(parsed) << text;
            EXPECT_EQ(parsed->time_since_epoch(), nanoseconds(*nanos)) << text;
        } else {
            EXPECT_FALSE(parsed) << text;
        }
    }
}

// Runs one mapper through three steps, because the units cache lives in it: values before any unit
// is known, the same values after the announcement, and then another device.
TEST(Mapping, NumbersAndSwitchesBecomeOneRecordEachWithTheUnitOnceAnnounced) {
    MessageMapper mapper;
    const std::string message = dataPayload({{"Temperature", 21.5}, {"Switch", true}, {"Label", "text"}});
    auto records = mapper.handleMqttMessage(kData, message);
    // Three items give two records: a text such as "Label" is skipped without costing the message
    // its other items.
    ASSERT_EQ(records.size(), 2u);
    const TimePoint when = *parseTimestamp("2024-10-16T08:10:33.5Z");
    // The records are gathered into a map, so the test does not depend on the order in which they
    // come.
    std::map<std::string, FieldValue> fields;
    for (const auto& record : records) {
        EXPECT_EQ(record.Name, "port1");
        EXPECT_EQ(record.Ts, when);
        EXPECT_EQ(record.Tags, (std::map<std::string, std::string>{{"origin", "master1"}}));
        ASSERT_EQ(record.Fields.size(), 1u);
        fields.insert(record.Fields.begin(), record.Fields.end());
    }
    EXPECT_EQ(fields, (std::map<std::string, FieldValue>{{"Temperature", 21.5}, {"Switch", true}}));

    // A units message gives no records itself; its whole effect is on the cache that later data
    // messages read.
    EXPECT_TRUE(mapper.handleMqttMessage(kUnits, payload({{"Temperature", "°C"}, {"Switch", "on/off"}})).empty());
    // Without this the old "Temperature" would stay beside "Temperature [°C]", as insert only
    // adds.
    fields.clear();
    for (const auto& record : mapper.handleMqttMessage(kData, message)) {
        fields.insert(record.Fields.begin(), record.Fields.end());
    }
    // A switch never carries a unit.
    EXPECT_EQ(fields, (std::map<std::string, FieldValue>{{"Temperature [°C]", 21.5}, {"Switch", true}}));

    // Units belong to their own device only.
    auto other = mapper.handleMqttMessage("veltra/qevo/master1/iolink/devices/port2/data/fromdevice", message);
    for (const auto& record : other) {
        EXPECT_EQ(record.Fields.count("Temperature [°C]"), 0u);
    }
}

TEST(Mapping, UnitsCacheKeyJoinsSourceAndDeviceWithoutSeparator) {
    MessageMapper mapper;
    // "master1" with "port1" and "master1p" with "ort1" both join to "master1port1", so the unit
    // stored here is found by the message below. A separator in the key would make this test fail.
    mapper.handleMqttMessage("veltra/qevo/master1/iolink/devices/port1/units", payload({{"T", "K"}}));
    auto records = mapper.handleMqttMessage("veltra/qevo/master1p/iolink/devices/ort1/data",
                                            dataPayload({{"T", 1}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Fields.begin()->first, "T [K]");
}

TEST(Mapping, MessagesThatGiveNothing) {
    MessageMapper mapper;
    // This payload gives a record on a data topic, as the tests above show, so where it appears
    // below the topic alone must be what stops it.
    const std::string good = dataPayload({{"T", 1}});
    // "databytes" is a kind of its own and not "data" with something after it. On kData the faults
    // go from outside in: isValid false, missing or a text, then items missing or a list, then
    // items with no number or boolean among them. The million open brackets check that deep
    // nesting ends in a refusal and not in a crash, and bad%zz is a device name that cannot be
    // unescaped.
    const std::pair<std::string, std::string> cases[] = {
        {"veltra/qevo/master1/iolink/devices/port1/events", good},
        {"veltra/qevo/master1/iolink/devices/port1/databytes/fromdevice", good},
        {"veltra/qevo/master1/iolink/devices/port1/", good},
        {"veltra/qevo/master1/modbus/devices/port1/data", good},
        {"not/our/tree", good},
        {kData, payload({{"isValid", false}, {"items", {{"T", 1}}}})},
        {kData, payload({{"items", {{"T", 1}}}})},
        {kData, payload({{"isValid", "yes"}, {"items", {{"T", 1}}}})},
        {kData, payload({{"isValid", true}})},
        {kData, payload({{"isValid", true}, {"items", {1, 2}}})},
        {kData, payload({{"isValid", true}, {"items", {{"a", nullptr}, {"b", "t"}, {"c", {1}}, {"d", {{"x", 1}}}}}})},
        {kData, "{\"timestamp\":\"2024-10-16T08:10:33\",\"type\":\"t\",\"data\":{}}"},
        {kData, "{\"timestamp\":1e999}"},
        {kData, std::string(1 << 20, '[')},
        {kData, std::string(1 << 20, ' ')},
        {"veltra/qevo/m/opcua/devices/bad%zz/data", good},
    };
    for (const auto& [topic, text] : cases) {
        // The text is cut to 80 characters because two of the cases are a mebibyte long.
        EXPECT_TRUE(mapper.handleMqttMessage(topic, text).empty()) << topic << " " << text.substr(0, 80);
    }
}

// The device part of an OPC UA topic is percent-encoded and has to be decoded to get the name; for
// IO-Link the same characters are the name itself. The second message also shows that
// "processdata" is mapped like "data".
TEST(Mapping, OpcuaDeviceIsUnescapedIolinkDeviceIsNot) {
    MessageMapper mapper;
    auto records = mapper.handleMqttMessage("veltra/qevo/m/opcua/devices/ns%3D2%3Bs%3DX/data", dataPayload({{"v", 1}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Name, "ns=2;s=X");
    records = mapper.handleMqttMessage("veltra/qevo/m/iolink/devices/a%3Db/processdata", dataPayload({{"v", 1}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Name, "a%3Db");
}

// A number beyond a 64-bit float leaves out its own item, not the message's others.
TEST(Mapping, ANumberBeyondADoubleLeavesOutOnlyItsItem) {
    MessageMapper mapper;
    // The largest double is about 1.8e308, and the 30 digits with e300 come to about 1.2e329. In
    // the second case "1e999" is a quoted text and must not be taken for a number.
    const std::string items[] = {R"({"a":1e309,"b":2})", R"({"b":2,"a":-1E+400,"s":"1e999"})",
                                 R"({"a":123456789012345678901234567890e300,"b":2})", R"({"a":1e-400,"b":2})"};
    for (const std::string& item : items) {
        // Put together as text, because a json value cannot carry 1e309: it would hold infinity,
        // which is dumped as null.
        const std::string text =
            R"({"timestamp":"2024-10-16T08:10:33Z","type":"t","data":{"isValid":true,"items":)" + item + "}}";
        const auto records = mapper.handleMqttMessage(kData, text);
        std::map<std::string, FieldValue> fields;
        for (const auto& record : records) {
            fields.insert(record.Fields.begin(), record.Fields.end());
        }
        EXPECT_EQ(fields.count("b"), 1u) << item;
        // 1e-400 is too small rather than too large and reads as zero, so that item is kept. Only
        // the last case contains "e-400".
        EXPECT_EQ(fields.count("a"), item.find("e-400") != std::string::npos ? 1u : 0u) << item;
    }
}

// Each kind of input that is dropped is told at warning level: its first drop at once,
// the rest within the second counted into one later line.
TEST(Mapping, EachKindOfDroppedInputIsAWarningWithItsCount) {
    // Left open after "data", so each case supplies the data and the closing brace.
    const std::string stamp = R"({"timestamp":"2024-10-16T08:10:33Z","type":"t","data":)";
    const std::pair<std::string, const char*> cases[] = {
        {"not json", "no JSON object"},
        {stamp + R"({"isValid":true,"items":{"a":NaN}}})", "no JSON object"},
        {stamp + R"({"isValid":true,"items":{"a":Infinity}}})", "no JSON object"},
        {R"({"timestamp":"2024-10-16T08:10:33","type":"t","data":{}})", "RFC 3339"},
        {R"({"timestamp":"2024-10-16T08:10:33+24:00","type":"t","data":{}})", "RFC 3339"},
        {R"({"timestamp":"2024-10-16T08:10:33Z","data":{}})", "text type or a data object"},
        {stamp + R"({"isValid":"true","items":{"a":1}}})", "isValid is missing or no boolean"},
        {stamp + R"({"items":{"a":1}}})", "isValid is missing or no boolean"},
        {stamp + R"({"isValid":true,"items":[1]}})", "items are missing or no object"},
        {stamp + R"({"isValid":true,"items":{"a":1e309,"b":1}}})", "beyond a 64-bit float"},
    };
    for (const auto& [text, kind] : cases) {
        // A new log and a new mapper for each case start the counts at zero. The log is declared
        // first and so outlives the mapper.
        veltra::testing::LogCapture log;
        MessageMapper mapper;
        for (int i = 0; i < 3; ++i) {
            // Three equal drops with a report after each: the first is told at once, the others
            // are held back.
            mapper.handleMqttMessage(kData, text);
            mapper.reportDrops();
        }
        // Passing true asks for what is still held back, without waiting for the second to pass.
        mapper.reportDrops(true);
        const auto lines = log.lines();
        std::uint64_t counted = 0;
        std::size_t warnings = 0;
        for (const auto& line : lines) {
            if (line.level != spdlog::level::warn || line.text.find(kind) == std::string::npos) continue;
            ++warnings;
            EXPECT_NE(line.text.find(kData), std::string::npos) << line.text;  // the latest example names its topic
            const auto at = line.text.find("dropped ");
            ASSERT_NE(at, std::string::npos) << line.text;
            // The number follows "dropped ", which is 8 characters long. Summing over the lines
            // gives 3 however the drops were split, for instance 1 at once and 2 later.
            counted += std::stoull(line.text.substr(at + 8));
        }
        EXPECT_EQ(counted, 3u) << text << "\n" << log.text();
        EXPECT_GE(warnings, 1u) << text;
        // More than two lines for three drops would mean that they are not being counted together.
        EXPECT_LE(warnings, 2u) << text << "\n" << log.text();
    }
}

TEST(Mapping, HugeNumbersAndALargePayloadAreKept) {
    MessageMapper mapper;
    json items;
    for (int i = 0; i < 20000; ++i) {
        items["item" + std::to_string(i)] = i;
    }
    items["big"] = 1.0e308;
    // Parsed from text because no integer literal of C++ holds 30 digits. The library reads such a
    // number as a double.
    items["huge"] = json::parse("123456789012345678901234567890");
    const std::string text = dataPayload(items);
    // Guards the test itself: if the payload shrank, the check below would no longer say anything
    // about large messages.
    ASSERT_GT(text.size(), 300000u);
    // The 20000 counted items and the two large numbers, one record each.
    EXPECT_EQ(mapper.handleMqttMessage(kData, text).size(), 20002u);
}

}  // namespace
