/*
 * Checks how IODD text becomes an Iodd_t, mostly by parsing small documents written in the tests
 * and looking at the resulting model. One test reads a fixture below LV_SOURCE_DIR, so that macro
 * must be defined by the build. The later tests skip the parser and call the text table, the
 * conversion helpers, the default model and the unit table directly. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/testing/LogCapture.h"
#include "linkvane/iodd/ContentHandler.h"
#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/IoddParser.h"
#include "linkvane/iodd/StandardUnits.h"

namespace {
using namespace Iodd;

// Only the revision varies between calls, so a difference in the result comes from it. The text is
// pasted in unescaped.
std::string withProfileRevision(const std::string& text) {
    return "<IODevice><ProfileHeader><ProfileRevision>" + text +
           "</ProfileRevision></ProfileHeader><ProfileBody>"
           "<DeviceIdentity vendorId='1' vendorName='v' deviceId='2'/></ProfileBody></IODevice>";
}

TEST(ContentHandlerProfileRevision, IsNormalisedToMajorDotMinor) {
    // The parts are numbers, not a decimal fraction: "01.10" loses the leading zero but keeps
    // minor 10. A third part is dropped. In "x1y2.3" the 1 is passed over because no dot follows
    // it directly, and "rev 2" has no dot at all, which gives an empty revision.
    const std::pair<const char*, const char*> cases[] = {
        {"1.1", "1.1"}, {" 1.0 ", "1.0"}, {"1.1.2", "1.1"}, {"01.10", "1.10"},
        {"V1.1", "1.1"}, {"rev 2", ""},  {"none", ""},      {"x1y2.3", "2.3"},
    };
    for (const auto& [text, expected] : cases) {
        std::optional<Iodd_t> iodd = parseIoddText(withProfileRevision(text));
        // Parsing succeeds even for "none": an unrecognised revision shows only as an empty
        // profileRevision, not as a failed parse.
        ASSERT_TRUE(iodd) << text;
        EXPECT_EQ(iodd->profileRevision, expected) << text;
    }
}

TEST(ContentHandlerProfileRevision, AVeryLongRevisionTextIsRefusedNotRecursedInto) {
    // A digit run far beyond any number: refused as out of range, without a
    // stack-hungry pattern engine on the way.
    veltra::testing::LogCapture log;
    // The text has the digits-dot-digits shape, so it is the number conversion that refuses it.
    // The caller sees just an empty result; the reason is in the log, which is why the capture
    // must exist before the parse.
    EXPECT_FALSE(parseIoddText(withProfileRevision(std::string(200000, '9') + ".1")));
    EXPECT_TRUE(log.contains("str2uint - out_of_range: stoul")) << log.text();
}

TEST(ContentHandlerDispatch, AnElementWhoseHashCollidesWithAKnownNameIsIgnored) {
    // "NbLe" has the DJB2 hash of "Name" ('a'+1, 'm'-33): hashing alone would
    // rename the process-data item.
    std::string xml =
        "<IODevice><ProfileBody><DeviceFunction><ProcessDataCollection><ProcessData id='P'>"
        "<ProcessDataIn id='I' bitLength='8'><Datatype xsi:type='UIntegerT' bitLength='8'/>"
        "<NbLe textId='WRONG'/><Name textId='RIGHT'/></ProcessDataIn>"
        "</ProcessData></ProcessDataCollection></DeviceFunction></ProfileBody></IODevice>";
    std::optional<Iodd_t> iodd = parseIoddText(xml);
    ASSERT_TRUE(iodd);
    // This must be an ASSERT, as the next line indexes the item without a bounds check.
    ASSERT_EQ(iodd->processData.at(0).inItems.size(), 1u);
    // The item keeps the raw text id; getDisplayName turns it into a text later.
    EXPECT_EQ(iodd->processData[0].inItems[0].name, "RIGHT");
}

TEST(ContentHandlerTexts, ThePrimaryLanguageNamesTheDeviceAndOtherLanguagesOnlyFillGaps) {
    // English first, then German and Chinese: a later language must not
    // rename the device or become the measurement's payload key.
    std::optional<Iodd_t> iodd =
        parseIoddFile(std::string(LV_SOURCE_DIR) + "/linkvane/iodd/tests/fixtures/multi-language-texts.xml");
    ASSERT_TRUE(iodd);
    EXPECT_EQ(getDisplayName(*iodd, iodd->deviceNameTextId), "Level probe");
    EXPECT_EQ(getDisplayName(*iodd, iodd->vendorTextId), "Sonden für alles");  // only German has it
    const std::vector<uint8_t> level = {0x01, 0x2C};
    // The two bytes are read high byte first: 0x01 * 256 + 0x2C = 256 + 44 = 300. The JSON key is
    // the item's display name, so a wrong language choice would change the key too.
    EXPECT_EQ(decodeProcessData(level.data(), level.size(), *iodd, 0).second, nlohmann::json({{"Level", 300}}));

    // A language block ahead of the primary one does not win either.
    std::optional<Iodd_t> germanFirst = parseIoddText(
        "<IODevice><ProfileBody><DeviceIdentity vendorId='1' vendorName='v' deviceId='2'/></ProfileBody>"
        "<ExternalTextCollection><Language xml:lang='de'><Text id='T' value='Füllstand'/></Language>"
        "<PrimaryLanguage xml:lang='en'><Text id='T' value='Level'/></PrimaryLanguage></ExternalTextCollection>"
        "</IODevice>");
    ASSERT_TRUE(germanFirst);
    EXPECT_EQ(germanFirst->texts.at("T"), "Level");
}

TEST(ContentHandlerTexts, DuplicatesResolveAsBeforeWhetherTheParseEndsAtTheStampOrTheDocumentEnd) {
    // Within the primary language the last text of an id counts; among other
    // languages the first. A parse that ends at "Stamp" (also inside a
    // skipped subtree) never reaches the end of the document.
    const char* endings[] = {"", "<Stamp crc='0'/>", "<MenuCollection><Menu><Stamp/></Menu></MenuCollection>"};
    // A parse stopped by a start tag succeeds without a call to endDocument, so duplicates must be
    // resolved on that path as well.
    for (const char* ending : endings) {
        std::optional<Iodd_t> iodd = parseIoddText(
            std::string("<IODevice><ExternalTextCollection>"
                        "<Language xml:lang='de'><Text id='B' value='b-de'/><Text id='C' value='c-de1'/>"
                        "<Text id='C' value='c-de2'/></Language>"
                        "<PrimaryLanguage xml:lang='en'><Text id='A' value='a1'/><Text id='B' value='b1'/>"
                        "<Text id='A' value='a2'/></PrimaryLanguage>"
                        "<Language xml:lang='fr'><Text id='A' value='a-fr'/><Text id='D' value='d-fr'/></Language>"
                        "</ExternalTextCollection>") +
            ending + "</IODevice>");
        ASSERT_TRUE(iodd) << ending;
        std::vector<std::pair<std::string, std::string>> texts;
        for (const auto& [id, text] : iodd->texts) {
            texts.emplace_back(id, text);
        }
        // A takes the last primary text and ignores the French one. B has a German text first, yet
        // the primary one replaces it. C exists only in German, where the first of two counts, and
        // D only in French. Comparing lists also pins the iteration order by id.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"A", "a2"}, {"B", "b1"}, {"C", "c-de1"}, {"D", "d-fr"}};
        EXPECT_EQ(texts, expected) << ending;
    }
}

TEST(TextTable, OrdersAndFindsIdsAsAnOrderedMapOfStringsDoes) {
    // Ids around the 8 and 16 bytes the sort compares as numbers, sharing
    // long beginnings, and with bytes above 0x7F.
    const std::vector<std::string> ids = {
        "TI_", "TI_A", "TI_A1", "TI_A12345", "TI_A1234", "TI_A123456789012", "TI_A1234567890123",
        "TI_A12345678901234", "TI_A12345678901233", "TI_A123456789012\xc3\xa4", "TI_\xc3\xa4", "TI_Z",
        "TI_A1234567890123456789_B", "TI_A1234567890123456789_A", "ti_a", "T", "TI_A1234567890123"};
    std::map<std::string, std::string> oracle;
    TextTable table;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // try_emplace keeps the first text of an id, while append is given both.
        // "TI_A1234567890123" stands in the list twice, at 6 and 16, so the map holds "text 6".
        oracle.try_emplace(ids[i], "text " + std::to_string(i));
        table.append(ids[i], "text " + std::to_string(i));
    }
    // The callback picks which of an id's entries survives. Taking the front one matches the map
    // only if positions come in the order of appending.
    table.keepOnePerId([](std::span<const uint32_t> positions) { return positions.front(); });
    std::vector<std::pair<std::string, std::string>> fromTable, fromOracle(oracle.begin(), oracle.end());
    for (const auto& [id, text] : table) {
        fromTable.emplace_back(id, text);
    }
    // std::string compares bytes as unsigned, so the id with 0xC3 after "TI_" must come after
    // "TI_Z". A signed comparison would put it first.
    EXPECT_EQ(fromTable, fromOracle);
    for (const std::string& id : ids) {
        ASSERT_NE(table.find(id), table.end()) << id;
        EXPECT_EQ(table.find(id)->second, oracle.at(id));
    }
    // "TI_A12" is the beginning of several stored ids and itself begins with the stored "TI_A1",
    // so a lookup that compared only a shared beginning would find something here.
    EXPECT_EQ(table.find("TI_A12"), table.end());
    EXPECT_THROW(table.at("TI_A12"), std::out_of_range);
    // Filled from a list as a map is: the first text of an id counts.
    const TextTable listed = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("b"), "1");
    EXPECT_EQ(listed.begin()->first, "a");
}

TEST(ContentHandlerHelpers, NumbersAndTypesFailWithTheirFixedMessages) {
    // Leading blanks are skipped and reading stops at the first character that is no digit.
    EXPECT_EQ(str2uint("  42abc"), 42u);
    EXPECT_DOUBLE_EQ(str2double("-0.5e1"), -5.0);
    // Only IODDException is turned into a message; an exception of another type escapes and fails
    // the test. If nothing is thrown, the placeholder text makes the comparison fail readably.
    auto messageOf = [](auto&& fn) {
        try {
            fn();
        } catch (const IODDException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(messageOf([] { str2uint(""); }), "str2uint - invalid_argument: stoul");
    EXPECT_EQ(messageOf([] { str2double("1e999"); }), "str2double - out_of_range: stod");
    EXPECT_EQ(messageOf([] { toIoddSimpleType("RecordT"); }), "Unknown type - 'RecordT'");
    EXPECT_EQ(messageOf([] { simpleTypeBitLength(9, {}); }), "Unknown IoddSimpleType_t");
    EXPECT_EQ(messageOf([] { getAttribute({}, "id"); }), "key 'id' not found in map!");
    const char* fixedLength[] = {"fixedLength", "32", nullptr};
    // The length is given in characters and the result in bits: 32 * 8 = 256. The attribute array
    // needs its closing nullptr, because lookups walk the pairs until they meet it.
    EXPECT_EQ(simpleTypeBitLength(StringT, XmlAttributes(fixedLength)), 256);
    EXPECT_EQ(simpleTypeBitLength(TimeT, {}), 64);
    EXPECT_EQ(classifyDatatype("ArrayT"), 3u);
    // Unlike toIoddSimpleType, which throws for "RecordT", the classification has an answer for an
    // unknown name.
    EXPECT_EQ(classifyDatatype("anything"), 1u);
}

// Plain digits take a short way; every text must still read, or fail, exactly
// as the library's conversion has it.
TEST(ContentHandlerHelpers, NumbersReadAsTheLibraryReadsThem) {
    const char* texts[] = {"0", "7", "007", "65535", "4294967296", "9999999999999999999", "18446744073709551615",
                           "18446744073709551616", "99999999999999999999", "-1", "+5", " 5", "5 ", "12abc", "x",
                           "", "0x10"};
    for (const char* text : texts) {
        std::string expected;
        try {
            // The expectation comes from std::stoul itself, so it follows the platform's width of
            // unsigned long. With 64 bits, "18446744073709551615" is the largest value and the
            // next one is out of range, while "-1" is accepted and wraps to that same maximum.
            // "0x10" reads as 0, since base 10 stops at the 'x'.
            expected = std::to_string(std::stoul(text));
        } catch (const std::invalid_argument& e) {
            expected = std::string("str2uint - invalid_argument: ") + e.what();
        } catch (const std::out_of_range& e) {
            expected = std::string("str2uint - out_of_range: ") + e.what();
        }
        std::string actual;
        try {
            actual = std::to_string(str2uint(text));
        } catch (const IODDException& e) {
            actual = e.what();
        }
        EXPECT_EQ(actual, expected) << "'" << text << "'";
    }
}

TEST(IoddModel, ADefaultModelHoldsTheFourteenStandardVariables) {
    Iodd_t iodd;
    // The checks below use front() and fixed positions, which are undefined on a shorter list, so
    // a wrong count has to end the test here.
    ASSERT_EQ(iodd.parameters.size(), 14u);
    EXPECT_EQ(iodd.parameters.front().id, "V_VendorName");
    EXPECT_EQ(iodd.parameters[1].index, 18);  // product name stands before vendor text
    EXPECT_EQ(iodd.parameters.back().id, "V_DeviceStatus");
    EXPECT_TRUE(iodd.processData.empty());
    const Parameter_t& serial = iodd.parameters[5];
    EXPECT_EQ(serial.id, "V_SerialNumber");
    EXPECT_EQ(serial.index, 21);
    EXPECT_EQ(serial.bitLength, 128);
    // A standard variable uses its own id as the text id of its name.
    EXPECT_EQ(serial.nameTextId, serial.id);
    EXPECT_EQ(serial.itemNameTextId, serial.id);
}

TEST(StandardUnits, HoldTheKnownCodesOnly) {
    const StandardUnits& units = getStandardUnits();
    EXPECT_EQ(units.size(), 612u);
    for (const auto& [code, symbol] : units) {
        EXPECT_GE(code, 1000) << symbol;
        // size() counts bytes, not characters, and the symbols are UTF-8: "°C" already takes
        // three. The limit therefore allows 16 characters of three bytes.
        EXPECT_LE(symbol.size(), 16u * 3) << code;
    }
    const std::pair<uint16_t, const char*> rows[] = {
        {1000, "K"},      {1001, "°C"},          {1014, "µm"},           {1022, "nautical mile"},
        {1023, "m²"},     {1118, "kg·m²"},       {1137, "bar"},          {1343, "% sol/wt"},
        {1585, "fl oz (U.S.)/min"}, {1645, "bbl (fed)/d"}, {1375, "Missing Unit"}, {0, "Missing Unit"},
        {1646, "Missing Unit"},     {1418, "Missing Unit"}, {1565, "Missing Unit"},
    };
    // The codes without a unit cover 0, gaps between known codes such as 1375, and 1646, just past
    // the known 1645. They give the fallback text instead of an exception.
    for (const auto& [code, symbol] : rows) {
        EXPECT_EQ(getUnitSymbol(units, code), symbol) << code;
    }
}

}  // namespace
