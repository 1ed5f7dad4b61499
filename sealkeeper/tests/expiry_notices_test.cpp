// The expiry check: which notice goes out at which remaining lifetime of the
// root CA, once per threshold, with the clock moved instead of waiting.

#include "sealkeeper/NoticeStore.h"
#include "sealkeeper/tests/CaTestSupport.h"

namespace sktest {
namespace {

using namespace std::chrono_literals;
// Exactly 24 hours, so the limits do not move with a change to or from summer time.
constexpr auto day = 24h;

// All tests of the suite use one root, store, clock and list of posted notices. Each test must
// therefore reset the flags first, and checkAt() reports only what its own check added. A test
// that damages the root needs a world of its own.
class ExpiryNotices : public ::testing::Test {
protected:
    // The first renewal makes the root, so its end of validity can be read only afterwards. All
    // later clock settings are counted back from that moment.
    static void SetUpTestSuite() {
        world = new CaWorld("notices");
        ASSERT_FALSE(world->make().RenewIfNecessary());
        notAfter = ossl::toTimePoint(X509_get0_notAfter(world->config.rootCert->GetX509().get()));
    }
    static void TearDownTestSuite() {
        delete world;
        // Cleared so that no test can reach the deleted world, and a repeated run of the suite
        // begins afresh.
        world = nullptr;
    }
    // The notices posted by one check at the given remaining lifetime.
    static std::vector<std::string> checkAt(std::chrono::system_clock::duration left, Error* result = nullptr) {
        // The list still holds the notice for the new root and those of earlier checks, so its
        // length marks where the new ones begin.
        const std::size_t before = world->norix.notices().size();
        // A negative rest puts the clock past the end: -40 days means forty days after expiry.
        world->clock.freeze(notAfter - left);
        const Error err = world->ca->CheckCertificates();
        if (result) *result = err;
        const auto all = world->norix.notices();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    static CaWorld* world;
    static std::chrono::system_clock::time_point notAfter;
};
CaWorld* ExpiryNotices::world = nullptr;
std::chrono::system_clock::time_point ExpiryNotices::notAfter;

// The limits belong to the shorter range: at 30 days and one second nothing is posted, at exactly
// 30 days the month notice is. Only the most urgent notice goes out, so 5 days left gives the week
// notice alone, although the month limit has been passed too.
TEST_F(ExpiryNotices, EachThresholdPostsItsNoticeExactlyAtItsLimit) {
    const struct {
        std::chrono::system_clock::duration left;
        std::vector<std::string> posted;
    } cases[] = {
        {31 * day, {}},
        {30 * day + 1s, {}},
        {30 * day, {"warning one month maintenance"}},
        {20 * day, {"warning one month maintenance"}},
        {7 * day + 1s, {"warning one month maintenance"}},
        {7 * day, {"warning one week inspect"}},
        {5 * day, {"warning one week inspect"}},
        {day + 1s, {"warning one week inspect"}},
        {day, {"warning one day warning"}},
        {1s, {"warning one day warning"}},
        {0s, {"expired"}},
        {-40 * day, {"expired"}},
    };
    for (const auto& c : cases) {
        // Without the reset the flag set by the case at 30 days would silence the one at 20 days.
        ASSERT_FALSE(world->memoryStore.Reset());
        Error result;
        EXPECT_EQ(checkAt(c.left, &result), c.posted) << std::chrono::duration_cast<std::chrono::seconds>(c.left).count();
        EXPECT_FALSE(result);
    }
}

TEST_F(ExpiryNotices, EachNoticeGoesOutOncePerRootAndAFailedPostIsTriedAgain) {
    ASSERT_FALSE(world->memoryStore.Reset());
    EXPECT_EQ(checkAt(20 * day), std::vector<std::string>{"warning one month maintenance"});
    EXPECT_TRUE(checkAt(19 * day).empty());
    EXPECT_TRUE(world->memoryStore.GetNotificationSend().Month);

    // With 5 days left and the month notice long gone, only the week notice follows.
    world->norix.failPosts(true);
    Error result;
    // The week notice is due but the post fails, so the check returns the error and nothing is
    // added to the list.
    EXPECT_TRUE(checkAt(5 * day, &result).empty());
    ASSERT_TRUE(result);
    // The flag is set only once the notice has been taken. That is why the same check at 5 days
    // posts it when the service works again.
    EXPECT_FALSE(world->memoryStore.GetNotificationSend().Week);
    world->norix.failPosts(false);
    EXPECT_EQ(checkAt(5 * day), std::vector<std::string>{"warning one week inspect"});
    EXPECT_TRUE(checkAt(4 * day).empty());
    EXPECT_EQ(checkAt(-day), std::vector<std::string>{"expired"});
    EXPECT_TRUE(checkAt(-2 * day).empty());
    // The day flag, third in order, stays false: the checks went from 4 days left straight to one
    // day after expiry, and a skipped notice is not marked as sent.
    EXPECT_EQ(world->memoryStore.GetNotificationSend(), (NotificationSend{true, true, false, true}));
}

TEST_F(ExpiryNotices, DeletedRootFilesCountAsExpiredOnceThenReportNoRoot) {
    // Its own world, because removing the root files would spoil the shared root for the other
    // tests.
    CaWorld own("notices-gone");
    ASSERT_FALSE(own.make().RenewIfNecessary());
    fs::remove(own.caFile("rootca.crt"));
    fs::remove(own.caFile("rootca.pkey"));
    EXPECT_FALSE(own.ca->CheckCertificates());
    EXPECT_EQ(own.norix.notices(), (std::vector<std::string>{"new", "expired"}));
    // The expired flag is now set, so there is nothing left to post and the missing root is
    // reported as an error instead.
    const Error later = own.ca->CheckCertificates();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, "no root ca");
    EXPECT_EQ(own.norix.notices().size(), 2u);

    // A new root clears the flags, so its notices go out again.
    ASSERT_FALSE(own.ca->RenewIfNecessary());
    EXPECT_EQ(own.memoryStore.GetNotificationSend(), NotificationSend{});
}

}  // namespace
}  // namespace sktest

namespace sktest {
namespace {

using namespace std::chrono_literals;

TEST(NoticeFlagsFile, PostedNoticesAreRememberedAcrossARestart) {
    CaWorld world("notices-file");
    const std::string dbDir = (world.root / "db").string();
    auto store = std::make_unique<NoticeStore>(dbDir);
    // The file is written when the store is opened, before any flag changes, and only its owner
    // may read or write it.
    EXPECT_EQ(readFile(world.root / "db/sealkeeper-db.json"), "{}\n");
    EXPECT_EQ(fs::status(world.root / "db/sealkeeper-db.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The CA is given the store on disk here in place of the world's memory store.
    ASSERT_FALSE(world.make(*store).RenewIfNecessary());
    const auto notAfter = ossl::toTimePoint(X509_get0_notAfter(world.config.rootCert->GetX509().get()));
    world.clock.freeze(notAfter - 20 * 24h);
    ASSERT_FALSE(world.ca->CheckCertificates());
    EXPECT_EQ(world.norix.notices(), (std::vector<std::string>{"new", "warning one month maintenance"}));

    // A restart: a new store over the same file and a new CA object.
    world.ca.reset();
    auto reopened = std::make_unique<NoticeStore>(dbDir);
    EXPECT_TRUE(reopened->GetNotificationSend().Month);
    world.make(*reopened);
    // The clock still stands at 20 days left, so the month notice would go out again if its flag
    // had not been read back from the file.
    ASSERT_FALSE(world.ca->CheckCertificates());
    EXPECT_EQ(world.norix.notices().size(), 2u);
    // Compared as whole text: lower-case keys in alphabetical order, an indent of two and a
    // newline at the end.
    EXPECT_EQ(readFile(world.root / "db/sealkeeper-db.json"),
              "{\n  \"notificationsend\": {\n    \"day\": false,\n    \"expired\": false,\n    \"month\": true,\n"
              "    \"week\": false\n  }\n}\n");
    // Both stores are declared after world and so are destroyed before it. The CA has to go first,
    // or it would outlive the store it was made with.
    world.ca.reset();
}

TEST(NoticeFlagsFile, KeysInAnyCaseAreReadAndADamagedFileIsReplacedAtTheNextChange) {
    const TempDir dir("sealkeeper-notices-damaged");
    writeFile(dir / "sealkeeper-db.json", R"({"NotificationSend":{"Week":true,"DAY":true}})");
    auto store = std::make_unique<NoticeStore>(dir.string());
    EXPECT_EQ(store->GetNotificationSend(), (NotificationSend{false, true, true, false}));

    writeFile(dir / "sealkeeper-db.json", "{ not json");
    store = std::make_unique<NoticeStore>(dir.string());
    EXPECT_EQ(store->GetNotificationSend(), NotificationSend{});
    EXPECT_EQ(readFile(dir / "sealkeeper-db.json"), "{ not json");
    ASSERT_FALSE(store->SendExpired());
    auto reopened = std::make_unique<NoticeStore>(dir.string());
    EXPECT_TRUE(reopened->GetNotificationSend().Expired);
}

}  // namespace
}  // namespace sktest
