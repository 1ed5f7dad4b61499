/*
 * Checks the table that maps API error codes to an HTTP status and message, and the JSON responses
 * built from it. The lookup is tested first by itself, then through the response functions, which
 * put the code and message into the body.
 */
#include "linkvane/api/ErrorTable.h"

#include <gtest/gtest.h>

namespace {

using namespace veltra::qevo;

TEST(ErrorTable, CodesGiveTheirStatusAndMessage) {
    struct Case {
        std::int32_t code;
        int status;
        const char* message;
    };
    // The status cannot be worked out from the code: 103 gives 404 while 105 gives 501. The last
    // two rows are codes without an entry and get the fallback, status 500.
    const Case cases[] = {
        {101, 500, "Internal server error"},  {103, 404, "Operation not supported"},
        {105, 501, "IODD feature not supported"}, {150, 403, "Permission denied"},
        {201, 400, "JSON parsing failed"},    {208, 400, "POST request without content"},
        {301, 404, "Resource not found"},     {302, 404, "masterNumber not found"},
        {304, 404, "deviceAlias not found"},  {306, 400, "Query parameter value invalid"},
        {311, 400, "IO-Link parameter access error"}, {501, 400, "I/Q is not configured as DIGITAL_OUTPUT"},
        {602, 500, "IODD upload failed: not enough memory"}, {606, 415, "IODD upload failed: Incorrect IODD Revision"},
        {701, 400, "Data set incomplete"},    {10001, 400, "Error in script"},
        {999, 500, "unrecognized error"},     {0, 500, "unrecognized error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupError(c.code).status, c.status) << c.code;
        EXPECT_EQ(lookupError(c.code).message, c.message) << c.code;
    }
    // Compares addresses, not contents: two different unknown codes must yield the very same
    // object.
    EXPECT_EQ(&lookupError(999), &lookupError(998));  // one shared entry, nothing copied
}

TEST(ErrorResponses, AreCompactErrorDtosWithCodeFirst) {
    auto notFound = createErrorResponse(304);
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.contentType, "application/json");
    EXPECT_EQ(notFound.body, R"({"code":304,"message":"deviceAlias not found"})");
    EXPECT_EQ(createErrorResponse(150).body, R"({"code":150,"message":"Permission denied"})");
    // Only status and message fall back; the body keeps the code asked for, 999.
    auto unknown = createErrorResponse(999);
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, R"({"code":999,"message":"unrecognized error"})");
    // The given text replaces the table's "Error in script", while the status 400 still comes from
    // the entry for 10001.
    auto script = createErrorResponseWithMessage(10001, "no transform() function in lua script");
    EXPECT_EQ(script.status, 400);
    EXPECT_EQ(script.body, R"({"code":10001,"message":"no transform() function in lua script"})");
}

}  // namespace
