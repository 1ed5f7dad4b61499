/*
 * Checks how request parts become typed values and which HttpError a failed binding raises.
 * Requests are built by hand with only the part under test filled in, so neither a router nor a
 * server runs. Path integers go through a table of texts; the other binders go through a helper
 * that turns a thrown error into a status and message to compare.
 */
#include "common/http/Binding.h"

#include <gtest/gtest.h>

namespace {

// Target for the body tests. Self is deduced, so the one field list can serve const and mutable
// objects alike.
struct Sample {
    static constexpr std::string_view typeName = "Sample";
    http::Nullable<std::int32_t> number;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("number", self.number);
    }
};

http::Request withVariable(const std::string& name, const std::string& value) {
    http::Request request;
    request.pathVariables[name] = value;
    return request;
}

TEST(PathInt32Binding, ConvertsWholeDecimalTextsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> bound;
    };
    // An empty `bound` marks a text that must be refused. The large values catch silent wrapping:
    // 4294967298 is 2^32 + 2 and would become 2 if cut to 32 bits. One leading space is accepted,
    // a trailing one is not.
    const Case cases[] = {
        {"2", 2},          {"+2", 2},       {"-1", -1},           {"0", 0},           {" 7", 7},
        {"2147483647", 2147483647},         {"-2147483648", INT32_MIN},
        {"2147483648", {}},                 {"4294967298", {}},   {"-2147483649", {}}, {"99999999999999999999", {}},
        {"2.0", {}},       {"0x2", {}},     {"1x", {}},           {"abc", {}},        {"", {}},
        {"2 ", {}},        {"++2", {}},
    };
    for (const auto& c : cases) {
        auto request = withVariable("index", c.text);
        if (c.bound) {
            EXPECT_EQ(http::bind::pathInt32(request, "index"), *c.bound) << c.text;
        } else {
            try {
                http::bind::pathInt32(request, "index");
                // Reached only when nothing was thrown; it records the failure without ending the
                // loop, so the remaining texts still run.
                ADD_FAILURE() << "bound " << c.text;
            } catch (const http::HttpError& e) {
                EXPECT_EQ(e.status(), 400);
                EXPECT_STREQ(e.what(), "Invalid PATH parameter 'index'. Expected type is 'Int32'");
            }
        }
    }
}

TEST(Binding, EachRefusalCarriesTheFrameworkStatusAndMessage) {
    auto refusal = [](auto&& bindIt) -> std::pair<int, std::string> {
        try {
            bindIt();
        } catch (const http::HttpError& e) {
            return {e.status(), e.what()};
        }
        // No refusal gives status 0, which matches no expected pair.
        return {0, ""};
    };
    http::Request empty;
    EXPECT_EQ(refusal([&] { http::bind::pathString(empty, "deviceAlias"); }),
              std::make_pair(400, std::string("Missing PATH parameter 'deviceAlias'")));
    EXPECT_EQ(refusal([&] { http::bind::pathInt32(empty, "masterNumber"); }),
              std::make_pair(400, std::string("Missing PATH parameter 'masterNumber'")));
    EXPECT_EQ(refusal([&] { http::bind::header(empty, "X-ROLE"); }),
              std::make_pair(400, std::string("Missing HEADER parameter 'X-ROLE'")));

    http::Request body;
    body.body = "null";
    EXPECT_EQ(refusal([&] { http::bind::bodyDto<Sample>(body, "sampleDto"); }),
              std::make_pair(400, std::string("Missing valid body parameter 'sampleDto'")));
    // Unreadable JSON and wrongly typed fields give 500, unlike the literal null above, which
    // gives 400.
    for (const char* text : {"", "{", "[1]", "{\"number\":\"x\"}", "{\"number\":1.5}"}) {
        body.body = text;
        EXPECT_EQ(refusal([&] { http::bind::bodyDto<Sample>(body, "sampleDto"); }).first, 500) << text;
    }
    body.body = "{}";
    EXPECT_FALSE(http::bind::bodyDto<Sample>(body, "sampleDto").number.has_value());

    http::Request headers;
    // Stored in lower case and asked for in upper case, so this passes only if the case of header
    // names is disregarded.
    headers.headers.emplace("x-role", "ADMIN");
    EXPECT_EQ(http::bind::header(headers, "X-ROLE"), "ADMIN");
}

}  // namespace
