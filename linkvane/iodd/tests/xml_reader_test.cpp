/*
 * Tests a streaming XML reader that pulls input through a source function and reports to a
 * handler. RecordingHandler turns each callback into a line of text, so a whole parse can be
 * compared with an expected list. parse() and parseInChunks() run a document through a copy of
 * such a handler and return the result with the recorded lines. The cases cover the order of
 * callbacks, early stopping, error positions, exceptions from handlers, limits on nesting, and
 * independence from how the input is cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "linkvane/iodd/XmlReader.h"

namespace {
using Iodd::XmlAttributes;
using Iodd::XmlReader;

// Records every callback as one line, so a whole parse compares as a list.
class RecordingHandler : public Iodd::DefaultHandler {
public:
    std::vector<std::string> events;
    // startElement() returns true for the element of this name, which tells the reader to stop.
    std::string stopAt;
    std::string throwAt;
    int errors = 0;

    void startDocument() override { events.push_back("startDocument"); }
    void endDocument() override { events.push_back("endDocument"); }
    bool startElement(std::string_view nameView, const XmlAttributes& attributes) override {
        const std::string name(nameView);
        std::string line = "start " + name;
        // Sorted, so the expectations need not follow the document's order.
        std::vector<std::string> pairs;
        attributes.forEach([&](std::string_view k, std::string_view v) {
            pairs.push_back(std::string(k) + "=" + std::string(v));
        });
        std::sort(pairs.begin(), pairs.end());
        for (const auto& pair : pairs) {
            line += " " + pair;
        }
        events.push_back(line);
        // The start is recorded before the throw, so the list shows that the callback was reached.
        if (name == throwAt) {
            throw std::runtime_error("handler refused " + name);
        }
        return name == stopAt;
    }
    void endElement(std::string_view name) override { events.push_back("end " + std::string(name)); }
    // The quotes make empty texts visible in the list, since the reader reports those too.
    void characters(const std::string& text) override { events.push_back("text '" + text + "'"); }
    void error(uint32_t line, uint64_t offset, const std::string& element, const std::string& message) override {
        ++errors;
        events.push_back("error " + std::to_string(line) + ":" + std::to_string(offset) + " '" + element + "' " +
                         message);
    }
};

struct ParseRun {
    bool ok;
    std::vector<std::string> events;
};

// The handler is taken by value, so a caller's object keeps only its settings. The recorded events
// come back in the result.
ParseRun parseInChunks(const std::string& xml, std::size_t chunk, RecordingHandler handler = {}) {
    std::size_t pos = 0;
    XmlReader reader(
        [&](char* buffer, std::size_t capacity) {
            // Gives at most chunk bytes, never more than the buffer holds or the text has left. At
            // the end n is 0, which tells the reader that the input is over.
            std::size_t n = std::min({chunk, capacity, xml.size() - pos});
            xml.copy(buffer, n, pos);
            pos += n;
            return n;
        },
        handler);
    bool ok = reader.parse();
    return {ok, handler.events};
}

ParseRun parse(const std::string& xml, RecordingHandler handler = {}) {
    // One more than the length lets a call deliver all that the reader's buffer takes, and keeps
    // the chunk above zero for an empty document.
    return parseInChunks(xml, xml.size() + 1, std::move(handler));
}

using Events = std::vector<std::string>;

TEST(XmlReaderCallbackContract, ReportsStartsTextsAndEndsInTheDocumentedOrder) {
    struct Case {
        const char* xml;
        Events events;
    };
    // The third case shows the rule for empty texts: one is reported after a child has ended,
    // between b and c and before the end of a, but none between the start of a and its first
    // child.
    const Case cases[] = {
        {"<a x='1'/>", {"startDocument", "start a x=1", "end a", "endDocument"}},
        {"<a>x<b>y</b>z</a>",
         {"startDocument", "start a", "text 'x'", "start b", "text 'y'", "end b", "text 'z'", "end a", "endDocument"}},
        {"<a><b/><c/></a>",
         {"startDocument", "start a", "start b", "end b", "text ''", "start c", "end c", "text ''", "end a",
          "endDocument"}},
        // References are resolved; CDATA and comments are text and nothing.
        {"<a t='&lt;&#x41;'>1&amp;<![CDATA[<2>]]><!-- c -->3</a>",
         {"startDocument", "start a t=<A", "text '1&<2>3'", "end a", "endDocument"}},
        // An instruction ends a pending start tag and is otherwise ignored.
        {"<a><?pi data?>t</a>", {"startDocument", "start a", "text 't'", "end a", "endDocument"}},
        {"<?xml version='1.0'?>\n<p:a xmlns:p='u' p:k='v'/>",
         {"startDocument", "start p:a p:k=v xmlns:p=u", "end p:a", "endDocument"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.xml).events, c.events) << c.xml;
        // The chunking of the input must not change what the handler sees.
        EXPECT_EQ(parseInChunks(c.xml, 1).events, c.events) << c.xml << " fed byte by byte";
    }
}

TEST(XmlReaderCallbackContract, StartElementReturningTrueEndsTheParseSuccessfully) {
    RecordingHandler handler;
    handler.stopAt = "stop";
    ParseRun run = parse("<a><stop/><after/></a>", handler);
    EXPECT_TRUE(run.ok);
    // After the stop neither the end of the open elements nor endDocument is reported, and the
    // later element is never seen.
    EXPECT_EQ(run.events, (Events{"startDocument", "start a", "start stop"}));
}

TEST(XmlReaderFailures, MalformedInputIsReportedOnceWithItsPositionAndMessage) {
    struct Case {
        const char* xml;
        const char* lastEvent;
    };
    const Case cases[] = {
        {"", "error 1:1 '' Syntax Error after end of document (xml tree unbalanced?)"},
        {"<a><b>", "error 1:7 'b' Syntax Error after end of document (xml tree unbalanced?)"},
        {"<a>\n<b></a>", "error 2:6 'b' Syntax Error!"},
        {"<a>&undefined;</a>", "error 1:4 'a' Syntax Error!"},
        {"<a/>trailing", "error 1:5 '' Syntax Error!"},
        {"<a x='1' x='2'/>", "error 1:10 '' Syntax Error!"},
        // No document type declarations: they could define expanding or external entities.
        {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "error 1:13 '' Syntax Error!"},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        ParseRun run = parse(c.xml, handler);
        EXPECT_FALSE(run.ok) << c.xml;
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back(), c.lastEvent) << c.xml;
        // The error must be the last event and also the only one, so a failure is not reported
        // again while the parse unwinds.
        EXPECT_EQ(std::count_if(run.events.begin(), run.events.end(),
                                [](const std::string& e) { return e.rfind("error", 0) == 0; }),
                  1)
            << c.xml;
        EXPECT_EQ(std::count(run.events.begin(), run.events.end(), "endDocument"), 0) << c.xml;
    }
}

TEST(XmlReaderFailures, AStandardExceptionFromTheHandlerBecomesTheReportedError) {
    RecordingHandler handler;
    handler.throwAt = "b";
    ParseRun run = parse("<a>\n  <b/><c/></a>", handler);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.events, (Events{"startDocument", "start a", "text '\n  '", "start b",
                                  "error 2:7 'b' handler refused b"}));
}

TEST(XmlReaderFailures, OtherExceptionsPassThroughToTheCaller) {
    struct Thrower : Iodd::DefaultHandler {
        // An int is not derived from std::exception, so the reader must let it pass and not turn
        // it into an error event.
        bool startElement(std::string_view, const XmlAttributes&) override { throw 42; }
    } handler;
    XmlReader reader = XmlReader::forText("<a><b/></a>", handler);
    EXPECT_THROW(reader.parse(), int);
}

TEST(XmlReaderFailures, NestingBeyondTheBoundIsRefusedNotFollowed) {
    std::string deep;
    // The loop includes the bound itself and so opens kMaxDepth + 1 elements, one too many.
    for (std::size_t i = 0; i <= XmlReader::kMaxDepth; ++i) deep += "<e>";
    ParseRun tooDeep = parse(deep);
    EXPECT_FALSE(tooDeep.ok);
    // The exclamation mark matters: a document that is merely unclosed ends with "Syntax Error
    // after end of document", which this search does not match.
    EXPECT_NE(tooDeep.events.back().find("Syntax Error!"), std::string::npos);

    std::string longNames;
    std::string name(500, 'n');
    // Only five levels deep, but with 2500 characters of names, so the refusal here comes from
    // their length and not from the depth.
    for (int i = 0; i < 5; ++i) longNames += "<" + name + ">";
    ParseRun tooLong = parse(longNames);
    EXPECT_FALSE(tooLong.ok);
    EXPECT_NE(tooLong.events.back().find("Syntax Error!"), std::string::npos);
}

// Documents longer than one piece of input, from sources that give one byte,
// some thousand or all at a call: the events and the place of a failure stay
// the same.
TEST(XmlReaderInput, HowTheSourceIsCutIntoPiecesChangesNothingTheHandlerSees) {
    std::string body;
    while (body.size() < 3 * 64 * 1024) {
        // The attribute is the offset of the item, which makes every start event different, so a
        // lost or doubled piece shows up in the comparison.
        body += "<item k='" + std::to_string(body.size()) + "'>t</item>\n";
    }
    const std::string complete = "<list>\n" + body + "</list>";
    const std::string broken = "<list>\n" + body + "<item></list>";
    const std::string cut = "<list>\n" + body + "<item k='1";
    for (const std::string& xml : {complete, broken, cut}) {
        const ParseRun whole = parse(xml);
        // Single bytes put a cut at every position, and 5000 puts cuts inside tags at changing
        // places.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5000}, xml.size()}) {
            const ParseRun pieces = parseInChunks(xml, chunk);
            EXPECT_EQ(pieces.ok, whole.ok) << "chunk " << chunk;
            EXPECT_EQ(pieces.events, whole.events) << "chunk " << chunk;
        }
    }
    EXPECT_TRUE(parse(complete).ok);
    // The list tag and 7735 items fill the lines before 7737. There <item> takes columns 1 to 6,
    // and column 9 is the name in the end tag that does not match.
    EXPECT_EQ(parse(broken).events.back(), "error 7737:9 'item' Syntax Error!");
    // The unfinished tag never became an element, so the error names list and points to column 1,
    // where that tag begins.
    EXPECT_EQ(parse(cut).events.back(),
              "error 7737:1 'list' Syntax Error after end of document (xml tree unbalanced?)");
}

}  // namespace
