// IolClient without a worker: time-out limits and what it answers before any input.

#include "linkvane/core/masterlink/IolClient.h"

#include "common/coprocessor/tests/ReadyHardware.h"
#include "linkvane/core/masterlink/MasterLink.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

using namespace veltra::qevo;

TEST(IolClientIdle, TimeoutsAreKeptWithinHalfASecondAndFiveAndAHalf) {
    IolClient client;
    struct Case { std::uint32_t set; std::uint32_t stored; };
    // One value below the range, one above it and one inside: 100 is raised to 500, 6000 is cut to
    // 5500 and 3000 stays.
    for (const Case c : {Case{100, 500}, Case{6000, 5500}, Case{3000, 3000}}) {
        client.setReadTimeout(c.set);
        client.setWriteTimeout(c.set);
        EXPECT_EQ(client.getReadTimeout(), c.stored) << c.set;
        EXPECT_EQ(client.getWriteTimeout(), c.stored) << c.set;
    }
}

TEST(IolClientIdle, BeforeAnyInputThePortReadsAsEmpty) {
    IolClient client;
    // The outputs start with non-zero values, so the checks prove that a failed read overwrites
    // them: data grows from one byte to 32 zeros.
    std::vector<std::uint8_t> data{9};
    std::uint16_t vendor = 7;
    std::uint32_t device = 7;
    bool valid = true;
    EXPECT_FALSE(client.readProcessData(0, data, vendor, device, valid));
    EXPECT_EQ(data, std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(vendor, 0);
    EXPECT_EQ(device, 0u);
    EXPECT_FALSE(valid);
    bool level = true;
    EXPECT_FALSE(client.readPin2(0, level));  // pin-2 mode 0
    EXPECT_FALSE(level);
    EXPECT_FALSE(client.writePin4(0, true));
    // Without a worker nothing waits: requests are answered at once.
    EXPECT_EQ(client.setPortMode(0, 0x1C), IolClient::kNotAnswered);
    EXPECT_EQ(client.getFirmwareRevision(), "");
    EXPECT_EQ(client.readRawParameter(0, data, 16, 0), IolClient::kNotAnswered);
    // Expects 4, the result iol_isdu_write gives for 233 bytes in the MasterLink tests, so the
    // length counts even without a worker.
    EXPECT_EQ(client.writeRawParameter(0, std::vector<std::uint8_t>(233, 0), 64, 0), 4);
}

namespace {
// A bus whose transfers fail with an exception, as a broken driver layer would.
class ThrowingBus final : public hw::testing::ReadyHardware {
public:
    int transfer(const std::uint8_t*, std::uint8_t*, std::size_t) override {
        throw std::runtime_error("transfer blew up");
    }
};
}  // namespace

TEST(IolClientWorker, AnExceptionInTheWorkerFailsTheStartInsteadOfEndingTheProgram) {
    iol_set_hardware(std::make_shared<ThrowingBus>());
    // Declared before the client and so destroyed after it, which keeps the capture in place while
    // the client shuts down.
    veltra::testing::LogCapture log;
    IolClient client;
    client.setStartTimeout(std::chrono::seconds(5));
    EXPECT_FALSE(client.start());
    EXPECT_TRUE(log.contains("[error] IolClient::workerLoop() - Exception: transfer blew up"));
    std::vector<std::uint8_t> data;
    // After the failed start, a read gets the same answer as from a client that was never started.
    EXPECT_EQ(client.readRawParameter(0, data, 16, 0), IolClient::kNotAnswered);
    // The hardware is set for the whole process, so the throwing bus must not stay for later
    // tests. The checks above are EXPECTs, so a failed one still reaches this line.
    iol_set_hardware(nullptr);
}
