#include "chipburn/Flashing.h"
#include "chipburn/Spi.h"
#include "chipburn/Stm32Bootloader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <utility>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A bus that records what is sent and answers polls from a script: by default
// every poll finds an ACK.
class RecordingBus final : public chipburn::ISpiBus {
public:
    std::vector<Bytes> sent;  // every transmitted frame, polls and dummies included
    // Used up from the front, one per successful poll; once it is empty, defaultAnswer serves all
    // further polls.
    std::deque<std::uint8_t> pollAnswers;
    std::uint8_t defaultAnswer = 0x79;
    bool failTransfers = false;
    // Differs from the ACK value 0x79, so received data cannot be mistaken for an acknowledge.
    std::uint8_t receiveFill = 0x42;

    std::uint32_t HAL_SPI_Transmit(const std::uint8_t* data, std::uint16_t length) override {
        // Recorded even when the transfer is set to fail, so attempts can be counted too.
        sent.emplace_back(data, data + length);
        return failTransfers ? chipburn::kTransferFailed : length;
    }
    // Receives leave no entry in sent, which is why the last entry after a read is the dummy byte
    // sent ahead of the data.
    std::uint32_t HAL_SPI_Receive(std::uint8_t* buffer, std::uint16_t length) override {
        std::fill_n(buffer, length, receiveFill);
        return failTransfers ? chipburn::kTransferFailed : length;
    }
    std::uint32_t HAL_SPI_TransmitReceive(const std::uint8_t* send, std::uint8_t* receive,
                                          std::uint16_t length) override {
        sent.emplace_back(send, send + length);
        // A failed poll uses up no scripted answer and leaves the receive buffer untouched.
        if (failTransfers) return chipburn::kTransferFailed;
        std::uint8_t answer = defaultAnswer;
        if (!pollAnswers.empty()) {
            answer = pollAnswers.front();
            pollAnswers.pop_front();
        }
        // Only the first byte is filled, which is enough for polls of one byte.
        receive[0] = answer;
        return length;
    }

    // The frames without the acknowledge procedure's single bytes (00 polls, 79 back).
    std::vector<Bytes> frames() const {
        std::vector<Bytes> out;
        for (const auto& f : sent) {
            // The filter goes by value alone, so a real one-byte frame of 00 or 79 is dropped as
            // well. A write of one byte sends its count as 00 and would lose it here, so tests
            // that compare whole sequences need other values.
            if (!(f.size() == 1 && (f[0] == 0x00 || f[0] == 0x79))) out.push_back(f);
        }
        return out;
    }
};

// The returned object keeps a reference to bus, which must outlive it. The empty sleep function
// makes a thousand polls take no noticeable time.
chipburn::Stm32Bootloader bootloaderOn(RecordingBus& bus) {
    return chipburn::Stm32Bootloader(bus, [](std::chrono::milliseconds) {});
}

}  // namespace

TEST(BootloaderFrames, CommandFramesCarryTheComplementOfTheirCode) {
    const struct {
        std::function<void(chipburn::Stm32Bootloader&)> call;
        Bytes frame;
    } cases[] = {
        {[](auto& b) { std::uint8_t buffer[256]; b.BL_Get_Command(buffer); }, {0x5A, 0x00, 0xFF}},
        {[](auto& b) { b.BL_GetVersion_Command(); }, {0x5A, 0x01, 0xFE}},
        {[](auto& b) { b.BL_GetID_Command(); }, {0x5A, 0x02, 0xFD}},
        {[](auto& b) { std::uint8_t buffer[4]; b.BL_ReadMemory_Command(0x08000000, 4, buffer); }, {0x5A, 0x11, 0xEE}},
        {[](auto& b) { b.BL_Go_Command(0x08000000); }, {0x5A, 0x21, 0xDE}},
        {[](auto& b) { const std::uint8_t d[1] = {1}; b.BL_WriteMemory_Command(0x08000000, 1, d); }, {0x5A, 0x31, 0xCE}},
        {[](auto& b) { const std::uint16_t c[1] = {0}; b.BL_EraseMemory_Command(1, c); }, {0x5A, 0x44, 0xBB}},
        {[](auto& b) { const std::uint8_t c[1] = {0}; b.BL_WriteProtect_Command(1, c); }, {0x5A, 0x63, 0x9C}},
        {[](auto& b) { b.BL_WriteUnprotect_Command(); }, {0x5A, 0x73, 0x8C}},
        {[](auto& b) { b.BL_ReadoutProtect_Command(); }, {0x5A, 0x82, 0x7D}},
        {[](auto& b) { b.BL_ReadoutUnprotect_Command(); }, {0x5A, 0x92, 0x6D}},
    };
    // Each case gets a fresh bus, so frame 0 is the command frame: the start byte, the code and
    // the code ^ 0xFF, as in 0x11 and 0xEE for a read.
    for (const auto& c : cases) {
        RecordingBus bus;
        auto bootloader = bootloaderOn(bus);
        c.call(bootloader);
        ASSERT_FALSE(bus.frames().empty());
        EXPECT_EQ(bus.frames()[0], c.frame);
    }
}

TEST(BootloaderFrames, ReadSendsTheAddressWithItsChecksumAndTheCountWithItsComplement) {
    const struct {
        std::uint32_t address;
        Bytes addressFrame;
    } cases[] = {{0x08000000, {0x08, 0x00, 0x00, 0x00, 0x08}}, {0x080000FF, {0x08, 0x00, 0x00, 0xFF, 0xF7}}};
    for (const auto& c : cases) {
        RecordingBus bus;
        auto bootloader = bootloaderOn(bus);
        std::uint8_t buffer[255];
        ASSERT_EQ(bootloader.BL_ReadMemory_Command(c.address, 255, buffer), 1);
        const auto frames = bus.frames();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1], c.addressFrame);
        // The count goes out as one less than the number of bytes: 255 becomes 0xFE, followed by
        // its complement 0x01.
        EXPECT_EQ(frames[2], (Bytes{0xFE, 0x01}));
        // The last byte of the buffer is filled, so the receive covered the full count.
        EXPECT_EQ(buffer[254], 0x42);
        // Every frame is followed by the acknowledge procedure: dummy, poll, ACK back.
        EXPECT_EQ(bus.sent[1], Bytes{0x00});
        EXPECT_EQ(bus.sent[2], Bytes{0x00});
        EXPECT_EQ(bus.sent[3], Bytes{0x79});
        // And the data is clocked in after one dummy byte.
        EXPECT_EQ(bus.sent.back(), Bytes{0x00});
    }
}

TEST(BootloaderFrames, WriteSendsCountDataAndChecksumApart) {
    RecordingBus bus;
    auto bootloader = bootloaderOn(bus);
    const std::uint8_t data[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(bootloader.BL_WriteMemory_Command(0x08000000, 3, data), 1);
    const auto frames = bus.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1], (Bytes{0x08, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(frames[2], Bytes{0x02});
    EXPECT_EQ(frames[3], (Bytes{0x01, 0x02, 0x03}));
    // The checksum covers the count byte as well as the data: 02 ^ 01 ^ 02 ^ 03 = 02. Over the
    // data alone it would be 00.
    EXPECT_EQ(frames[4], Bytes{0x02});
}

TEST(BootloaderFrames, ExtendedEraseOfFourSectorsAndSpecialErase) {
    {
        RecordingBus bus;
        auto bootloader = bootloaderOn(bus);
        const std::uint16_t codes[4] = {0, 1, 2, 3};
        bootloader.BL_EraseMemory_Command(4, codes);
        const auto frames = bus.frames();
        ASSERT_EQ(frames.size(), 3u);
        // Four codes are announced as 3, in two bytes with the high one first, and the checksum is
        // 00 ^ 03 = 03.
        EXPECT_EQ(frames[1], (Bytes{0x00, 0x03, 0x03}));
        // Two bytes per code, high byte first. The checksum covers the codes only: 0 ^ 1 ^ 2 ^ 3 =
        // 0.
        EXPECT_EQ(frames[2], (Bytes{0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}));
    }
    {
        RecordingBus bus;
        auto bootloader = bootloaderOn(bus);
        // A special erase sends no code list, so a null pointer is allowed here.
        bootloader.BL_EraseMemory_Command(0xFFFF, nullptr);
        const auto frames = bus.frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1], (Bytes{0xFF, 0xFF, 0x00}));
    }
    {
        // More than twelve codes: the frame holds twelve and the checksum.
        RecordingBus bus;
        auto bootloader = bootloaderOn(bus);
        std::uint16_t codes[14] = {};
        bootloader.BL_EraseMemory_Command(14, codes);
        // Twelve codes of two bytes and one checksum byte make 25.
        EXPECT_EQ(bus.frames()[2].size(), 25u);
    }
}

TEST(BootloaderFrames, ANackOnTheAddressOfAWriteEndsItBeforeAnyData) {
    RecordingBus bus;
    auto bootloader = bootloaderOn(bus);
    // The first poll accepts the command, the second refuses the address.
    bus.pollAnswers = {0x79, 0x1F};
    const std::uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(bootloader.BL_WriteMemory_Command(0x08000000, 3, data), 0);
    // Just the command and the address went out; count, data and checksum did not.
    EXPECT_EQ(bus.frames().size(), 2u);
}

// Only a refusal after the data frame can leave programmed cells behind.
TEST(BootloaderFrames, AWriteTellsWhetherItsRefusalCameBeforeOrAfterItsData) {
    using chipburn::WriteOutcome;
    const struct {
        std::deque<std::uint8_t> answers;  // of the command, address and data frames
        std::uint8_t silence;
        WriteOutcome outcome;
        std::size_t frames;
    } cases[] = {
        {{0x79, 0x79, 0x79}, 0x79, WriteOutcome::Written, 5},
        {{0x1F}, 0x79, WriteOutcome::NothingWritten, 1},
        {{0x79, 0x1F}, 0x79, WriteOutcome::NothingWritten, 2},
        {{0x79, 0x79, 0x1F}, 0x79, WriteOutcome::MayHaveWritten, 5},
        {{0x79, 0x79}, 0xA5, WriteOutcome::MayHaveWritten, 5},  // no answer after the data
        {{}, 0xA5, WriteOutcome::NothingWritten, 1},
    };
    for (const auto& c : cases) {
        RecordingBus bus;
        bus.pollAnswers = c.answers;
        bus.defaultAnswer = c.silence;
        auto bootloader = bootloaderOn(bus);
        const std::uint8_t data[3] = {1, 2, 3};
        EXPECT_EQ(bootloader.writeMemory(0x08000000, 3, data), c.outcome) << c.answers.size();
        EXPECT_EQ(bus.frames().size(), c.frames) << c.answers.size();
    }
}

// The erase that tells its outcome ends at the first refused frame (the
// bootloader waits for a new command then); the one without a result sends
// every frame whatever the one before was answered with.
TEST(BootloaderFrames, AnEraseTellsWhetherEveryFrameWasAcknowledged) {
    const struct {
        std::deque<std::uint8_t> answers;
        bool acknowledged;
        std::size_t frames;
    } cases[] = {
        {{0x79, 0x79, 0x79}, true, 3},
        {{0x1F, 0x79, 0x79}, false, 1},
        {{0x79, 0x1F, 0x79}, false, 2},
        {{0x79, 0x79, 0x1F}, false, 3},
    };
    for (const auto& c : cases) {
        const std::uint16_t codes[4] = {0, 1, 2, 3};
        RecordingBus bus;
        bus.pollAnswers = c.answers;
        auto bootloader = bootloaderOn(bus);
        EXPECT_EQ(bootloader.eraseMemory(4, codes), c.acknowledged);
        EXPECT_EQ(bus.frames().size(), c.frames);
        RecordingBus always;
        always.pollAnswers = c.answers;
        auto unchecked = bootloaderOn(always);
        unchecked.BL_EraseMemory_Command(4, codes);
        EXPECT_EQ(always.frames().size(), 3u);
    }
}

TEST(BootloaderFrames, ASilentBootloaderOrAFailedTransferFailsReadAndWrite) {
    {
        RecordingBus bus;
        // Neither ACK nor NACK, so the polling goes on until its limit instead of stopping early.
        bus.defaultAnswer = 0xA5;
        auto bootloader = bootloaderOn(bus);
        std::uint8_t buffer[8];
        EXPECT_EQ(bootloader.BL_ReadMemory_Command(0x08000000, 8, buffer), 0);
        // One dummy byte and exactly a thousand polls.
        EXPECT_EQ(bus.sent.size(), 1u + 1u + 1000u);
        EXPECT_EQ(bootloader.BL_WriteMemory_Command(0x08000000, 8, buffer), 0);
        // Only the low byte is compared; both -1 and 255 from the acknowledge procedure have 0xFF
        // there.
        EXPECT_EQ(bootloader.BL_Init() & 0xFF, 0xFFu);
    }
    {
        // A transfer that fails during the acknowledge procedure is no ACK.
        RecordingBus bus;
        bus.failTransfers = true;
        auto bootloader = bootloaderOn(bus);
        std::uint8_t buffer[8];
        EXPECT_EQ(bootloader.BL_ReadMemory_Command(0x08000000, 8, buffer), 0);
        EXPECT_EQ(bootloader.BL_WriteMemory_Command(0x08000000, 8, buffer), 0);
        EXPECT_NE(bootloader.BL_Init(), 1u);
    }
    {
        RecordingBus bus;
        auto bootloader = bootloaderOn(bus);
        EXPECT_EQ(bootloader.BL_Init(), 1u);
    }
}

TEST(BootloaderFrames, XorChecksum) {
    const std::uint8_t bytes[4] = {0x08, 0x00, 0x00, 0xFF};
    EXPECT_EQ(chipburn::Stm32Bootloader::xor_checksum(bytes, 4), 0xF7);
    // With a length of 0 no byte is read and the result is the start value 0.
    EXPECT_EQ(chipburn::Stm32Bootloader::xor_checksum(bytes, 0), 0x00);
}

namespace {

// Hardware whose line holders and transfer answers a test sets.
class FakeHardware final : public hw::ICoprocessorHardware {
public:
    bool boot0Held = false;
    bool resetHeld = false;
    // Taken by another program between the check and the request.
    std::optional<hw::Line> takenMeanwhile;
    std::vector<hw::Line> asked;
    std::vector<std::pair<hw::Line, int>> driven;  // requests and sets, in order
    bool openChip(hw::Line) override { return true; }
    bool getLine(hw::Line) override { return true; }
    bool requestOutput(hw::Line line, int level) override {
        if (takenMeanwhile == line) {
            errno = EBUSY;
            return false;
        }
        driven.emplace_back(line, level);
        return true;
    }
    bool setLine(hw::Line line, int level) override {
        driven.emplace_back(line, level);
        return true;
    }
    bool lineInUse(hw::Line line) override {
        asked.push_back(line);
        return line == hw::Line::Boot0 ? boot0Held : resetHeld;
    }
    hw::SpiOpenResult openSpi() override { return hw::SpiOpenResult::Ok; }
    int transfer(const std::uint8_t*, std::uint8_t* in, std::size_t length) override {
        if (in != nullptr) std::fill_n(in, length, 0x79);
        return static_cast<int>(length);
    }
    const hw::SpiSettings& spiSettings() const override { return settings; }
    hw::SpiSettings settings;
};

}  // namespace

TEST(ChipburnCoprocessorAccess, TheResetLineDecidesWhetherTheLinesAreBusy) {
    const struct {
        bool boot0;
        bool reset;
        bool busy;
        std::size_t questions;
    } cases[] = {{false, false, false, 2}, {true, false, true, 2}, {false, true, true, 1}, {true, true, true, 1}};
    for (const auto& c : cases) {
        auto hardware = std::make_unique<FakeHardware>();
        hardware->boot0Held = c.boot0;
        hardware->resetHeld = c.reset;
        FakeHardware& fake = *hardware;
        chipburn::CoprocessorAccess coprocessor(std::move(hardware), false);
        EXPECT_EQ(coprocessor.HAL_CHECK_GPIO_USED(), c.busy);
        ASSERT_EQ(fake.asked.size(), c.questions);
        EXPECT_EQ(fake.asked[0], hw::Line::Reset);
    }
}

// A line that another program takes after the check is still "busy", and the
// reset line is never driven without BOOT0 in hand: linkvane's co-processor
// keeps running.
TEST(ChipburnCoprocessorAccess, ALineTakenBetweenTheCheckAndTheRequestIsBusyAndNothingIsDriven) {
    using Driven = std::vector<std::pair<hw::Line, int>>;
    const struct {
        std::optional<hw::Line> taken;
        int status;
        Driven driven;
    } cases[] = {
        {std::nullopt, chipburn::kOk, Driven{{hw::Line::Boot0, 0}, {hw::Line::Boot0, 0}, {hw::Line::Reset, 0}, {hw::Line::Reset, 1}}},
        {hw::Line::Boot0, chipburn::kGpioBusy, Driven{}},
        {hw::Line::Reset, chipburn::kGpioBusy, Driven{{hw::Line::Boot0, 0}, {hw::Line::Boot0, 0}}},
    };
    for (const auto& c : cases) {
        auto hardware = std::make_unique<FakeHardware>();
        hardware->takenMeanwhile = c.taken;
        FakeHardware& fake = *hardware;
        chipburn::CoprocessorAccess coprocessor(std::move(hardware), false);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(chipburn::takeCoprocessor(coprocessor), c.status);
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.status == chipburn::kGpioBusy ? "Device is busy!\n" : "");
        EXPECT_EQ(fake.driven, c.driven);
    }
}

TEST(ChipburnCoprocessorAccess, SpiDebugModeDumpsEveryTransfer) {
    chipburn::CoprocessorAccess coprocessor(std::make_unique<FakeHardware>(), true);
    testing::internal::CaptureStdout();
    const std::uint8_t send = 0x5A;
    std::uint8_t received = 0;
    coprocessor.HAL_SPI_TransmitReceive(&send, &received, 1);
    const std::uint8_t frame[3] = {0x5A, 0x0F, 0x00};
    coprocessor.HAL_SPI_Transmit(frame, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Send: 5a \nReceive: 79 \nSend: 5a f 0 \n");
}

TEST(ChipburnCoprocessorAccess, TheToolsSpiSettings) {
    const auto s = chipburn::chipburnSpiSettings();
    EXPECT_EQ(s.device, "/dev/spidev0.2");
    EXPECT_EQ(s.mode, 0u);
    EXPECT_EQ(s.speedHz, 2'000'000u);
    EXPECT_EQ(s.pauseBefore, std::chrono::microseconds(200));
    EXPECT_EQ(s.pauseAfter, std::chrono::microseconds(10));
}
