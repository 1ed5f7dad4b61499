// Notices posted to the norix stand-in: their body and headers, and the
// retries when no answer comes.

#include "sealkeeper/NorixClient.h"
#include "sealkeeper/tests/NorixSim.h"

namespace sktest {
namespace {

using namespace std::chrono_literals;

// Short limits so that the retry paths run in a few seconds, with room for a loaded machine.
const NorixRetryPolicy quick{4, 1000ms, 50ms};

class NorixClient : public ::testing::Test {
protected:
    TempDir dir{"sealkeeper-norix"};
    std::stop_source stop;
};

TEST_F(NorixClient, ThreeNoticesWithTheirBodiesAndHeaders) {
    NorixSim norix(dir);
    NorixClientImpl client(stop.get_token(), norix.url(), quick);
    ASSERT_FALSE(client.PostNewCertNotification());
    // The first argument ends up in the sentence of the list item, the second becomes the
    // notification type.
    ASSERT_FALSE(client.PostCertExpiresWarning("one week", "inspect"));
    ASSERT_FALSE(client.PostCertExpiredError());
    const auto received = norix.received();
    ASSERT_EQ(received.size(), 3u) << received;
    for (const auto& post : received) {
        EXPECT_EQ(post["role"], "ADMIN");
        EXPECT_EQ(post["contentType"], "application/json; charset=UTF-8");
    }
    const auto& fresh = received[0]["body"];
    EXPECT_EQ(fresh["title"], "New certificate");
    EXPECT_EQ(fresh["notificationType"], "maintenance");
    // The whole object is compared, so a notice without a link must not carry an href key, not
    // even an empty one.
    EXPECT_EQ(fresh["listItem"], (nlohmann::json{{"type", "fold-out"}, {"content", "New certificate has been generated"}}));
    const auto& warning = received[1]["body"];
    EXPECT_EQ(warning["title"], "The certificate is going to expire. Please renew the certificate.");
    EXPECT_EQ(warning["notificationType"], "inspect");
    EXPECT_EQ(warning["listItem"]["content"], "The certificate is only valid for one week.");
    EXPECT_EQ(warning["listItem"]["href"], "/#/settings/sealkeeper");
    EXPECT_EQ(received[2]["body"]["notificationType"], "error");
    EXPECT_EQ(received[2]["body"]["listItem"]["content"], "Please renew the certificate.");
}

TEST_F(NorixClient, KeysInOrderAndTimeStampInRfc3339) {
    // This first check leaves out the time stamp itself, because it depends on the time zone of
    // the machine. The empty last argument is the link, and the closing braces right behind the
    // content show that it is dropped.
    const std::string json = NorixClientImpl::noticeJson(std::chrono::system_clock::time_point{} + 1500ms, "t", "error",
                                                         "open-in-new", "c", "");
    EXPECT_EQ(json.find("{\"timestamp\":\""), 0u) << json;
    EXPECT_NE(json.find("\",\"title\":\"t\",\"notificationType\":\"error\",\"listItem\":{\"type\":\"open-in-new\","
                        "\"content\":\"c\"}}"),
              std::string::npos)
        << json;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1500ms after the epoch becomes 00:00:01.5: the fraction is written without trailing zeros,
    // and UTC as Z.
    EXPECT_NE(NorixClientImpl::noticeJson(std::chrono::system_clock::time_point{} + 1500ms, "t", "error", "open-in-new",
                                          "c", "")
                  .find("{\"timestamp\":\"1970-01-01T00:00:01.5Z\","),
              std::string::npos);
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The same epoch in Berlin is one hour later on the clock and carries its offset. A whole
    // second has no fraction at all.
    EXPECT_NE(NorixClientImpl::noticeJson(std::chrono::system_clock::time_point{}, "t", "error", "open-in-new", "c", "")
                  .find("{\"timestamp\":\"1970-01-01T01:00:00+01:00\","),
              std::string::npos);
}

TEST_F(NorixClient, NoAnswerIsTriedFourTimesButAnAnswerIsNever) {
    {
        // The first two posts get no answer within the limit, the third one is taken.
        NorixSim norix(dir, {"--fail-first", "2", "--fail-mode", "stall", "--stall-ms", "3000"});
        // A stall of 3000ms is well beyond the 1000ms that quick allows, so the first two posts
        // time out and the third ends the loop. The simulator counts the unanswered posts too,
        // hence three.
        NorixClientImpl client(stop.get_token(), norix.url(), quick);
        EXPECT_FALSE(client.PostNewCertNotification());
        const auto received = norix.received();
        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received[0]["body"], received[2]["body"]);  // same notice, same time stamp
    }
    {
        NorixSim norix(dir, {"--fail-first", "1", "--fail-mode", "status"});
        NorixClientImpl client(stop.get_token(), norix.url(), quick);
        // A status of 500 is an answer, so the service is there and has refused: the error comes
        // back at once, after a single post.
        const Error err = client.PostNewCertNotification();
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, "cannot post notifications, status: 500");
        EXPECT_EQ(norix.received().size(), 1u);
    }
    {
        // Nine failures are more than the four tries allowed, so no try can succeed and the client
        // has to give up by itself.
        NorixSim norix(dir, {"--fail-first", "9", "--fail-mode", "stall", "--stall-ms", "2500"});
        NorixClientImpl client(stop.get_token(), norix.url(), quick);
        EXPECT_TRUE(client.PostNewCertNotification());
        EXPECT_EQ(norix.received().size(), 4u);
    }
}

TEST_F(NorixClient, TrailingSlashOfTheUrlIsKept) {
    NorixSim norix(dir);
    // The path is appended to the URL as plain text, so the slash given here and the one before
    // "notifications" both remain.
    NorixClientImpl client(stop.get_token(), norix.url() + "/", quick);
    EXPECT_FALSE(client.PostNewCertNotification());
    const auto received = norix.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["target"], "/api/norix/v1//notifications");
}

TEST_F(NorixClient, ServiceDownGivesTheTransportErrorAfterTheRetries) {
    NorixClientImpl client(stop.get_token(), "http://127.0.0.1:1/api/norix/v1", quick);
    const auto started = std::chrono::steady_clock::now();
    const Error err = client.PostCertExpiredError();
    ASSERT_TRUE(err);
    // This is libcurl's own wording, passed on in the error, so the log can tell a service that is
    // down from one that refuses.
    EXPECT_NE(err->find("Couldn't connect"), std::string::npos) << *err;
    // A refused connection fails at once, so nearly all the time is pauses. Four tries have three
    // pauses between them, at least 150ms in all; this is a lower bound, so a slow machine cannot
    // break it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * quick.pause);
}

}  // namespace
}  // namespace sktest
