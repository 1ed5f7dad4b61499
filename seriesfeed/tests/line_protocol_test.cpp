// Line-protocol escaping: every point either becomes one exact line or is refused with a reason.
#include "seriesfeed/LineProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace seriesfeed::services;

namespace {

// Builds one point for the cases below. Tags and fields sit in std::map, so they reach the encoder
// sorted by key whatever order a case lists them in.
Measurement point(std::string name, std::map<std::string, std::string> tags, std::map<std::string, FieldValue> fields,
                  long long nanos = 1700000000000000000LL) {
    return {TimePoint(std::chrono::nanoseconds(nanos)), std::move(name), std::move(tags), std::move(fields)};
}

// A backslash of the name goes out as it is; the special characters of each part get one.
TEST(LineProtocol, EscapesTheSeparatorsOfEachPartAndKeepsTheNamesBackslashes) {
    // Only a comma and a blank are special in a name: "a=b" and a quote pass unchanged. Names with
    // a backslash come back as they went in, one backslash or two.
    const std::pair<std::string, std::string> measurement[] = {
        {"port1", "port1"}, {"a,b", R"(a\,b)"},   {"a b", R"(a\ b)"},       {"a=b", "a=b"},          {"a\"b", "a\"b"},
        {R"(a\b)", R"(a\b)"}, {R"(a\\b)", R"(a\\b)"}, {" lead", R"(\ lead)"}, {"tab\there", "tab\there"},
    };
    for (const auto& [in, out] : measurement) {
        EXPECT_EQ(escapeMeasurement(in), out) << in;
    }
    // Tags escape "=" as well. For x\=y the text's own backslash stays and the "=" gets one of its
    // own, which makes x\\=y.
    const std::pair<std::string, std::string> tags[] = {
        {"Temperature [°C]", R"(Temperature\ [°C])"}, {"a,b=c d", R"(a\,b\=c\ d)"}, {"q\"", "q\""},
        {R"(x\y)", R"(x\y)"}, {R"(x\=y)", R"(x\\=y)"},
    };
    for (const auto& [in, out] : tags) {
        EXPECT_EQ(escapeTag(in), out) << in;
    }
    // Field keys escape the quote too. In a\\,b the two backslashes are kept and the comma adds a
    // third.
    const std::pair<std::string, std::string> fieldKeys[] = {
        {"Temperature [°C]", R"(Temperature\ [°C])"}, {"q\"", R"(q\")"}, {R"(x\y)", R"(x\y)"}, {R"(a\\,b)", R"(a\\\,b)"},
    };
    for (const auto& [in, out] : fieldKeys) {
        EXPECT_EQ(escapeFieldKey(in), out) << in;
    }
    // Inside a quoted text value only quotes and backslashes are escaped; the blank stays bare,
    // since the quotes already enclose it.
    EXPECT_EQ(escapeStringField("say \"hi\" \\o/"), "say \\\"hi\\\" \\\\o/");
}

TEST(LineProtocol, WholeLines) {
    // The expected texts also fix the number format: 3.0 goes out as 3, a boolean as true or
    // false, and a time before 1970 as a negative count. In the third case "off" is listed first
    // but written after "n", as the keys are sorted.
    const std::pair<Measurement, std::string> cases[] = {
        {point("port1", {{"origin", "master1"}}, {{"Temperature [°C]", 21.5}}),
         "port1,origin=master1 Temperature\\ [°C]=21.5 1700000000000000000"},
        {point("port1", {{"origin", "master1"}}, {{"Switch", true}}), "port1,origin=master1 Switch=true 1700000000000000000"},
        {point("p", {}, {{"off", false}, {"n", 3.0}}, -5), "p n=3,off=false -5"},
        {point("p", {}, {{"big", 1e300}, {"tiny", 5e-324}, {"neg", -0.25}}, 0), "p big=1e+300,neg=-0.25,tiny=5e-324 0"},
        {point("a b,c", {{"t k", "v=,x"}}, {{"f=\"", std::string("a\"b\\c")}}, 1),
         R"(a\ b\,c,t\ k=v\=\,x f\=\"="a\"b\\c" 1)"},
    };
    for (const auto& [in, out] : cases) {
        const auto line = encodeLine(in);
        EXPECT_TRUE(line.ok) << out << ": " << line.reason;
        EXPECT_EQ(line.text, out);
        // A line break ends a point in this protocol, so one inside the text would cut the point
        // in two.
        EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos);
    }
}

TEST(LineProtocol, PointsThatCannotBeAnExactLineAreRefused) {
    // The escape functions only transform; refusing is encodeLine's work. A backslash at the end
    // of a part, or right before a character that can be escaped, is refused even where escapeTag
    // would give a text for it. The length cases all come to 65536 bytes, one too many: 1 for "m",
    // 4 for "#!~#" and 65531 for the field key, or 12 for "m,origin=abc", 4 and 65520.
    const Measurement cases[] = {
        point("", {}, {{"v", 1.0}}),
        point("line\nfeed", {}, {{"v", 1.0}}),
        point("carriage\rreturn", {}, {{"v", 1.0}}),
        point(std::string("nul\0x", 5), {}, {{"v", 1.0}}),
        point("#comment", {}, {{"v", 1.0}}),
        point("trailing\\", {}, {{"v", 1.0}}),
        point(R"(trailing\\)", {}, {{"v", 1.0}}),
        point(R"(a\ b)", {}, {{"v", 1.0}}),
        point(R"(a\"b)", {}, {{"v", 1.0}}),
        point(R"(a\=b)", {}, {{"v", 1.0}}),
        point("p", {{"origin", R"(tail\\)"}}, {{"v", 1.0}}),
        point("p", {}, {{R"(a\=b)", 1.0}}),
        point("p", {}, {{R"(a\\\ b)", 1.0}}),
        point("p", {{"origin", ""}}, {{"v", 1.0}}),
        point("p", {{"", "x"}}, {{"v", 1.0}}),
        point("p", {{"origin", "a\nb"}}, {{"v", 1.0}}),
        point("p", {}, {{"", 1.0}}),
        point("p", {}, {{"key\n", 1.0}}),
        point("p", {}, {{"key\\", 1.0}}),
        point("p", {}, {}),
        point("p", {}, {{"nan", std::nan("")}}),
        point("p", {}, {{"inf", std::numeric_limits<double>::infinity()}}),
        point("p", {}, {{"text", std::string("two\nlines")}}),
        // What the database refuses: the two ends of the 64-bit range, "time" as a key, a key
        // (series, "#!~#" and field key, as written) longer than 65535 bytes.
        point("p", {}, {{"v", 1.0}}, std::numeric_limits<long long>::max()),
        point("p", {}, {{"v", 1.0}}, std::numeric_limits<long long>::min()),
        point("p", {}, {{"v", 1.0}}, std::numeric_limits<long long>::min() + 1),
        point("p", {}, {{"time", 1.0}}),
        point("p", {{"time", "x"}}, {{"v", 1.0}}),
        point("m", {}, {{std::string(65531, 'k'), 1.0}}),
        point("m,", {}, {{std::string(65529, 'k'), 1.0}}),  // the comma's escape counts
        point("m", {{"origin", "abc"}}, {{std::string(65520, 'k'), 1.0}}),
        point(std::string(65531, 'm'), {}, {{"f", 1.0}}),
    };
    for (const auto& in : cases) {
        const auto line = encodeLine(in);
        EXPECT_FALSE(line.ok) << line.text;
        // A refusal has to say why, or the dropped point could not be explained to anyone.
        EXPECT_FALSE(line.reason.empty());
    }
}

TEST(LineProtocol, UnwritableFieldsAreLeftOutWithANote) {
    // One bad field does not cost the point its good ones. The line is still ok, and reason then
    // carries the note instead of a refusal. The long key counts 1 for "p", 4 for "#!~#" and
    // 65531, which gives the 65536 of the note.
    const std::pair<Measurement, const char*> cases[] = {
        {point("p", {}, {{"good", 1.0}, {"bad", -std::numeric_limits<double>::infinity()}}, 7), "bad"},
        {point("p", {}, {{"good", 1.0}, {"time", 2.0}}, 7), "field \"time\" is refused by the database"},
        {point("p", {}, {{"good", 1.0}, {std::string(65531, 'k'), 2.0}}, 7), "makes a key of 65536 bytes"},
    };
    for (const auto& [in, note] : cases) {
        const auto line = encodeLine(in);
        ASSERT_TRUE(line.ok) << note;
        EXPECT_EQ(line.text, "p good=1 7");
        EXPECT_NE(line.reason.find(note), std::string::npos) << line.reason;
    }
}

// The largest of what the database still takes goes out as it is.
TEST(LineProtocol, TheDatabasesLimitsThemselvesAreWritten) {
    // Each case lies one step inside a refused one: 1 + 4 + 65530 and 12 + 4 + 65519 both give
    // 65535 bytes. "time" is barred only as a key, so it may be a measurement name or a tag value,
    // and "times" is an ordinary key.
    const Measurement cases[] = {
        point("p", {}, {{"v", 1.0}}, std::numeric_limits<long long>::max() - 1),
        point("p", {}, {{"v", 1.0}}, std::numeric_limits<long long>::min() + 2),
        point("m", {}, {{std::string(65530, 'k'), 1.0}}),
        point("m", {{"origin", "abc"}}, {{std::string(65519, 'k'), 1.0}}),
        point(std::string(65530, 'm'), {}, {{"f", 1.0}}),
        point("time", {{"origin", "time"}}, {{"times", 1.0}}),
    };
    for (const auto& in : cases) {
        const auto line = encodeLine(in);
        EXPECT_TRUE(line.ok) << line.reason;
        // An empty reason proves that nothing was left out on the way.
        EXPECT_TRUE(line.reason.empty()) << line.reason;
    }
}

TEST(LineProtocol, FloatsReadBackExactly) {
    // The values are all normal doubles, up to the largest one. std::stod may throw for a
    // subnormal such as 5e-324, so WholeLines checks that one by its text.
    for (const double value : {0.1, 1.0 / 3.0, 123456789.123456789, 1e-300, 1.7976931348623157e308, -2.5e-10}) {
        EXPECT_EQ(std::stod(formatFloat(value)), value) << formatFloat(value);
    }
}

}  // namespace
