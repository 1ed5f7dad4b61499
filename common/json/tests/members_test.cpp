/*
 * Checks that the key lookup matches whole keys in any case, keeps the container's own order and
 * gives nothing for a non-object.
 */
#include "common/json/Members.h"

#include <gtest/gtest.h>

namespace {

using veltra::json::membersIgnoringCase;

TEST(JsonMembersIgnoringCase, AreFoundInAnyCaseInTheObjectsOrderOfKeys) {
    // nlohmann::json keeps its keys sorted: "PORT" < "Port" < "port".
    const auto object = nlohmann::json::parse(R"({"Port":1,"other":2,"PORT":null,"port":3})");
    const auto found = membersIgnoringCase(object, "pOrT");
    ASSERT_EQ(found.size(), 3u);
    // A member whose value is null still counts as found, so the choice to skip it stays with the
    // caller.
    EXPECT_TRUE(found[0]->is_null());
    EXPECT_EQ(*found[1], 1);
    EXPECT_EQ(*found[2], 3);
    // Keys must match in full: neither a prefix of "port" nor a longer word finds it.
    EXPECT_TRUE(membersIgnoringCase(object, "por").empty());
    EXPECT_TRUE(membersIgnoringCase(object, "ports").empty());

    // nlohmann::ordered_json keeps the document's order.
    const auto ordered = nlohmann::ordered_json::parse(R"({"b":1,"B":2,"a":3})");
    const auto inOrder = membersIgnoringCase(ordered, "b");
    ASSERT_EQ(inOrder.size(), 2u);
    EXPECT_EQ(*inOrder[0], 1);
    EXPECT_EQ(*inOrder[1], 2);
}

TEST(JsonMembersIgnoringCase, NoneInAnythingButAnObject) {
    for (const char* text : {"[1]", "\"port\"", "null", "5"}) {
        EXPECT_TRUE(membersIgnoringCase(nlohmann::json::parse(text), "port").empty()) << text;
    }
}

}  // namespace
