/*
 * Pins the JSON format in both directions: what the writer emits for set and unset fields, how it
 * escapes text, and what the reader accepts or refuses. Colour, Inner and Outer exist to cover
 * strings, booleans, enums, nested objects and lists. Their static fields() functions name each
 * key and hand over the member behind it, and the EnumTraits specialisation supplies the enum
 * texts. Reading and writing are not mirror images: null list elements survive reading but are
 * dropped by toJson.
 */
#include "common/http/Json.h"

#include <gtest/gtest.h>

namespace {

enum class Colour : std::int32_t { RED, DARK_BLUE, V1_0 };

}  // namespace

// A specialisation must stand in a namespace enclosing the template's own, so the unnamed
// namespace is closed before it and reopened after.
template <>
struct http::EnumTraits<Colour> {
    static constexpr std::string_view typeName = "Colour";
    // Indexed by enumerator value, so the order must follow the enum: DARK_BLUE is 1 and takes
    // names[1], "DARK/BLUE". Two texts differ from their enumerators, which shows that JSON uses
    // these names.
    static constexpr std::array<std::string_view, 3> names = {"RED", "DARK/BLUE", "1.0"};
};

namespace {

struct Inner {
    static constexpr std::string_view typeName = "Inner";
    http::Nullable<std::uint8_t> small;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("small", self.small);
    }
};

struct Outer {
    static constexpr std::string_view typeName = "Outer";
    http::Nullable<std::string> text;
    http::Nullable<bool> flag;
    http::Nullable<Colour> colour;
    http::Nullable<Inner> inner;
    http::Nullable<http::List<std::uint8_t>> bytes;
    http::Nullable<http::List<Inner>> items;
    // The order of the visits is the order of keys in the output.
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("text", self.text);
        visit("flag", self.flag);
        visit("colour", self.colour);
        visit("inner", self.inner);
        visit("bytes", self.bytes);
        visit("items", self.items);
    }
};

TEST(JsonWriter, KeepsDeclarationOrderLeavesNullsOutAndWritesCompact) {
    Outer outer;
    EXPECT_EQ(http::toJson(outer), "{}");
    // Set before `flag` yet written after it: the order comes from fields(), not from assignment.
    // An empty list is still written, as [], because it is not null.
    outer.items = http::List<Inner>{};
    outer.flag = true;
    EXPECT_EQ(http::toJson(outer), R"({"flag":true,"items":[]})");
    outer.text = "t";
    outer.colour = Colour::DARK_BLUE;
    outer.inner = Inner{};
    // The null in the middle is left out, giving [1,255]. A set but empty Inner still appears, as
    // {}.
    outer.bytes = http::List<std::uint8_t>{1, std::nullopt, 255};
    outer.items->push_back(Inner{7});
    EXPECT_EQ(http::toJson(outer),
              R"({"text":"t","flag":true,"colour":"DARK\/BLUE","inner":{},"bytes":[1,255],"items":[{"small":7}]})");
    EXPECT_EQ(http::toJson(std::vector<Inner>{Inner{1}, Inner{}}), R"([{"small":1},{}])");
    // Logs show what was received, nulls included.
    EXPECT_EQ(http::toJsonWithNulls(Outer{}),
              R"({"text":null,"flag":null,"colour":null,"inner":null,"bytes":null,"items":null})");
}

TEST(JsonWriter, EscapesAsJsonRequiresPlusSlashAndEveryNonAsciiCharacter) {
    // Characters beyond U+FFFF need two escapes: for U+1F600, subtracting 0x10000 leaves 0xF600,
    // whose upper ten bits give d83d and lower ten de00. Bytes that are not valid UTF-8 become
    // U+FFFD instead of raising an error.
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"a/b", R"("a\/b")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xc3\xa4", R"("\u00e4")"},                 // ä
        {"\xe2\x82\xac", R"("\u20ac")"},             // €
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},   // beyond the basic plane: a surrogate pair
        {"\xff", R"("\ufffd")"},                     // not UTF-8
        {"\xc3", R"("\ufffd")"},                     // cut short
    };
    for (const auto& [text, json] : cases) {
        EXPECT_EQ(http::quoteJson(text), json);
    }
}

TEST(JsonReader, SkipsUnknownKeysAndTreatsNullAsAbsent) {
    auto outer = http::fromJson<Outer>(R"({"unknown":[1,2],"text":null,"colour":"1.0","bytes":[0,16,255,null],)"
                                       R"("inner":{"small":3,"x":1}})");
    ASSERT_TRUE(outer);
    EXPECT_FALSE(outer->text);
    EXPECT_EQ(outer->colour, Colour::V1_0);
    EXPECT_EQ(outer->inner->small, 3);
    EXPECT_EQ(*outer->bytes, (http::List<std::uint8_t>{0, 16, 255, std::nullopt}));
    // A top-level null is a valid text with no object, so the result is empty and nothing is
    // thrown.
    EXPECT_FALSE(http::fromJson<Outer>("null"));
}

TEST(JsonReader, RefusesWrongKindsOutOfRangeNumbersAndUnknownEnumNames) {
    // Nothing is coerced: 1.0 is no integer, 1 is no boolean, and an enum is accepted neither by
    // number nor with a stray space. Text after the complete value is refused too.
    for (const char* text : {"", "{", "[]", "1", R"({"text":1})", R"({"flag":"true"})", R"({"flag":1})",
                             R"({"colour":"red"})", R"({"colour":0})", R"({"colour":"RED "})", R"({"inner":[]})",
                             R"({"bytes":[256]})", R"({"bytes":[-1]})", R"({"bytes":[1.0]})", R"({"bytes":{}})",
                             R"({"items":[1]})", R"({} x)"}) {
        EXPECT_THROW(http::fromJson<Outer>(text), http::JsonReadError) << text;
    }
}

TEST(EnumNames, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(http::enumFromName<Colour>("RED"), Colour::RED);
    EXPECT_FALSE(http::enumFromName<Colour>("Red"));
    EXPECT_FALSE(http::enumFromName<Colour>("RED "));
    EXPECT_EQ(http::enumName(Colour::DARK_BLUE), "DARK/BLUE");
    // Values 0 to 2 have names; 3 and -1 test just past either end.
    EXPECT_EQ(http::enumFromValue<Colour>(2), Colour::V1_0);
    EXPECT_FALSE(http::enumFromValue<Colour>(3));
    EXPECT_FALSE(http::enumFromValue<Colour>(-1));
}

}  // namespace
