// MasterLink frames, builders and dispatch against hand-computed bytes, with a
// scripted bus in place of the co-processor.

#include "linkvane/core/masterlink/MasterLink.h"

#include "common/coprocessor/tests/ReadyHardware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

// Answers every transfer with status bytes that echo the frame's toggle, plus what
// the test queued for the next transfer (events per port, answer bytes from 132).
class ScriptedBus final : public hw::testing::ReadyHardware {
public:
    int transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) override {
        sent.emplace_back(out, out + length);
        Bytes reply(length, 0);
        for (int i = 0; i < 4; ++i) reply[i] = allStatus.value_or(static_cast<std::uint8_t>((out[0] & 0x80) | events[i]));
        events = {};
        for (std::size_t i = 0; i < answers.size() && 132 + i < length; ++i) reply[132 + i] = answers[i];
        answers.clear();
        std::memcpy(in, reply.data(), length);
        return static_cast<int>(length);
    }

    std::vector<Bytes> sent;
    std::array<std::uint8_t, 4> events{};
    Bytes answers;
    std::optional<std::uint8_t> allStatus;
};

struct Recorded {
    std::vector<std::vector<int>> calls;
};
Recorded* recorded = nullptr;

void record(std::vector<int> call) { recorded->calls.push_back(std::move(call)); }

class MasterLink : public ::testing::Test {
protected:
    void SetUp() override {
        recorded = &log;
        iol_set_hardware(bus);
        IolHooks h;
        h.onDeviceEvent = [](std::uint8_t index, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                             std::uint16_t code) { record({'E', index, code}); };
        h.onIsduReadDone = [](std::uint8_t port, std::uint8_t length, const std::uint8_t* data) {
            std::vector<int> call{'R', port, length};
            for (int i = 0; i < length; ++i) call.push_back(data[i]);
            record(call);
        };
        h.onIsduReadFailed = [](std::uint8_t port, std::uint8_t e1, std::uint8_t e2) { record({'r', port, e1, e2}); };
        h.onIsduWriteDone = [](std::uint8_t port) { record({'W', port}); };
        h.onPortConfigResult = [](std::uint8_t channel, std::uint8_t result) { record({'C', channel, result}); };
        h.onFirmwareRevision = [](std::uint8_t port, std::uint32_t value) { record({'F', port, static_cast<int>(value)}); };
        h.onProcessDataIn = [](std::uint8_t port) { record({'P', port}); };
        h.onEventDropped = [](std::uint8_t port, std::uint8_t event) { record({'D', port, event}); };
        iol_set_hooks(h);
        iol_init();
    }
    void TearDown() override {
        iol_set_hooks(IolHooks{});
        iol_set_hardware(nullptr);
        recorded = nullptr;
    }

    // The message area of the last frame: from offset 131 up to (not including) the length byte.
    Bytes lastMessages() const {
        const Bytes& f = bus->sent.back();
        if (!(f[0] & 1)) return {};
        const std::size_t length = f.back();
        Bytes area(f.begin() + 131, f.begin() + 131 + length);
        // Padding starts with 0xFF where the next header would be.
        std::size_t pos = 0;
        while (pos + 4 <= area.size() && area[pos] != 0xFF && area[pos + 2] >= 4) pos += area[pos + 2];
        area.resize(std::min(pos, area.size()));
        return area;
    }

    void allPortsIdle() {
        IolMessage answer;
        answer.code = 0;
        answer.port = 0;
        answer.payload[0] = 4;
        iol_dispatch_answer(&answer);
    }

    // Runs cycles until a frame was exchanged `frames` more times.
    void exchange(int frames = 1) {
        const std::size_t target = bus->sent.size() + frames;
        for (int guard = 0; bus->sent.size() < target && guard < 100; ++guard) iol_cycle();
    }

    std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
    Recorded log;
};

}  // namespace

TEST_F(MasterLink, FirstCycleExchangesNothingThenFramesToggleAndCarryNoLengthByte) {
    iol_cycle();
    EXPECT_TRUE(bus->sent.empty());
    iol_cycle();
    ASSERT_EQ(bus->sent.size(), 1u);
    EXPECT_EQ(bus->sent[0].size(), 132u);  // no messages, no answers: fixed part only
    EXPECT_EQ(bus->sent[0][0], 0x80);
    exchange();
    EXPECT_EQ(bus->sent[1][0], 0x00);
    // Zero status bytes of the untouched input buffer matched the initial control byte.
    EXPECT_EQ(iol_port_state(0), 0);
}

TEST_F(MasterLink, StartEventBringsAllPortsIdle) {
    exchange();
    bus->events[0] = 1;  // co-processor started
    exchange(3);         // reply carries the event, the next exchange rings it, the one after sends the request
    EXPECT_EQ(lastMessages(), (Bytes{0x00, 0x00, 0x09, 0x01, 0x01, 0x20, 0x04, 0xA3, 0x80}));
    EXPECT_EQ(bus->sent.back()[0] & 0x01, 0x01);
    bus->answers = {4};
    exchange(2);
    iol_cycle();
    for (std::uint8_t p = 0; p < 4; ++p) EXPECT_EQ(iol_port_state(p), 1) << int(p);
}

TEST_F(MasterLink, RequestBuildersWriteTheseBytes) {
    struct Case {
        const char* name;
        std::function<std::uint8_t()> build;
        Bytes expected;
    };
    static std::uint8_t block[32] = {0, 0x1C, 0x11};
    block[29] = block[30] = 32;
    static std::uint8_t data[2] = {0xAA, 0xBB};
    static std::uint8_t buffer[20] = {};
    Bytes configFrame{0x15, 0x02, 0x05, 0x00, 0x20, 0xF1, 0x02, 0x24, 0x00};
    configFrame.insert(configFrame.end(), block, block + 32);
    configFrame[9 + 31] = 1;  // the library marks a stored block
    const Case cases[] = {
        {"identity", [] { return iol_read_identity(2); }, {0x04, 0x02, 0x04, 0x09}},
        {"isdu read", [] { return iol_isdu_read(1, 0x1234, 5); }, {0x09, 0x01, 0x07, 0x00, 0x12, 0x34, 0x05}},
        {"isdu write", [] { return iol_isdu_write(1, 0x40, 0, 2, data); },
         {0x0B, 0x01, 0x08, 0x00, 0x00, 0x40, 0x00, 0x02, 0xF1, 0x01, 0x06, 0x00, 0xAA, 0xBB}},
        {"abort", [] { return iol_abort(3); }, {0x0D, 0x03, 0x04, 0x00}},
        {"firmware", [] { return iol_read_firmware_revision(0); }, {0x83, 0x00, 0x04, 0x04}},
        {"ds command", [] { return iol_ds_command(1, 3); }, {0x11, 0x01, 0x05, 0x01, 0x03}},
        {"code 2", [] { return iol_send_code2(0, 0, 9); }, {0x02, 0x00, 0x06, 0x01, 0x09, 0x00}},
        {"code 18 both pairs", [] { return iol_send_code18(255, 7); },
         {0x12, 0x00, 0x06, 0x00, 0xFF, 0x07, 0x12, 0x02, 0x06, 0x00, 0xFF, 0x07}},
        {"channel query", [] { return iol_query_channel(6); }, {0x13, 0x02, 0x05, 0x02, 0x01}},
        {"port config", [] { return iol_port_config(2, 32, block); }, configFrame},
        {"code 129", [] { return iol_send_ext129(0, 0x01020304, 3, buffer); },
         {0x81, 0x00, 0x09, 0x01, 0x03, 0x01, 0x02, 0x03, 0x04}},
        {"code 8", [] { return iol_send_code8(3); }, {0x08, 0x03, 0x04, 0x00}},
    };
    for (const auto& c : cases) {
        SetUp();
        allPortsIdle();
        iol_cycle();  // the first cycle only arms the transfer
        EXPECT_EQ(c.build(), 0) << c.name;
        exchange();
        EXPECT_EQ(lastMessages(), c.expected) << c.name;
    }
}

TEST_F(MasterLink, BuildersRefuseBadArgumentsAndWrongPortStates) {
    EXPECT_EQ(iol_isdu_read(0, 16, 0), 1);  // port not ready after init
    EXPECT_EQ(iol_abort(0), 0);             // abort makes the port idle first
    EXPECT_EQ(iol_port_state(0), 1);
    allPortsIdle();
    std::uint8_t data[233] = {};
    struct Case { std::uint16_t index; std::uint8_t subindex; std::uint8_t length; std::uint8_t result; };
    const Case writes[] = {
        {0, 16, 1, 0}, {0, 15, 1, 4}, {0, 16, 2, 4}, {1, 0, 17, 4}, {2, 0, 233, 4}, {5, 0, 0, 0},
    };
    for (const auto& w : writes) {
        SetUp();
        allPortsIdle();
        EXPECT_EQ(iol_isdu_write(1, w.index, w.subindex, w.length, data), w.result) << w.index << "/" << int(w.length);
    }
    SetUp();
    allPortsIdle();
    EXPECT_EQ(iol_isdu_read(4, 16, 0), 4);
    EXPECT_EQ(iol_isdu_read(2, 16, 0), 0);
    EXPECT_EQ(iol_isdu_read(2, 17, 0), 1);  // busy port: refused, nothing queued
    EXPECT_EQ(iol_port_config(8, 32, data), 4);
    std::uint8_t block[32] = {0, 0x1C};
    EXPECT_EQ(iol_port_config(0, 32, block), 0);
    EXPECT_EQ(iol_port_config(0, 32, block), 1);  // same channel still pending
    EXPECT_EQ(iol_port_config(2, 32, block), 3);  // port 2 busy with the ISDU read: reservation released
    EXPECT_EQ(iol_port_config(2, 33, block), 4);
    EXPECT_EQ(iol_block_download(0, 0, block), 4);
}

TEST_F(MasterLink, AnswerDispatchCallsTheRightHooks) {
    auto answer = [](std::uint8_t code, std::uint8_t port, Bytes payload) {
        IolMessage m;
        m.code = code;
        m.port = port;
        std::copy(payload.begin(), payload.end(), m.payload);
        iol_dispatch_answer(&m);
    };
    allPortsIdle();
    answer(6, 2, {0x08, 0xD1, 0x00, 0x10, 1});  // byte 4 = 1 on port 2 -> index 6
    answer(7, 3, {0, 0, 0x00, 0x22, 127});      // 127 on port 3 -> 255 - 3/2 = 254
    answer(6, 0, {0, 0, 0x12, 0x34, 64});       // ignored
    answer(131, 0, {0x00, 0x01, 0x02, 0x03});
    answer(10, 1, {1, 0x80, 0x11});
    answer(10, 2, {0, 0, 0});
    answer(12, 3, {0, 0, 0});
    answer(22, 1, {0});  // neither channel pending: the pin-2 channel
    answer(1, 0, {40, 2});
    const std::vector<std::vector<int>> expected{
        {'E', 6, 0x10}, {'E', 254, 0x22}, {'F', 0, 0x010203}, {'r', 1, 0x80, 0x11},
        {'R', 2, 0},    {'W', 3},         {'C', 5, 0},         {'P', 0},
    };
    EXPECT_EQ(log.calls, expected);
    std::uint8_t in = 0, out = 0;
    iol_get_pd_lengths(0, &in, &out);
    EXPECT_EQ(in, 32);  // limited to the slot size
    EXPECT_EQ(out, 2);

    // Start answer: n = 0 and n = 5 change nothing, n = 4 makes every port idle.
    SetUp();
    answer(0, 0, {0});
    answer(0, 0, {5});
    EXPECT_EQ(iol_port_state(0), 0);
    answer(0, 1, {4});
    EXPECT_EQ(iol_port_state(0), 0);
    EXPECT_EQ(iol_port_state(3), 1);
}

TEST_F(MasterLink, ConfigAnswersGoToTheOlderPendingChannel) {
    allPortsIdle();
    std::uint8_t pin2[2] = {0, 4};
    std::uint8_t pin4[32] = {0, 0x1C};
    ASSERT_EQ(iol_port_config(5, 2, pin2), 0);  // pin 2 of port 1 first
    // An abort while the block's descriptor is still queued: no new request may reuse it yet.
    iol_abort(1);
    EXPECT_EQ(iol_isdu_read(1, 16, 0), 1);
    iol_cycle();
    exchange(2);   // its block goes out and the descriptor comes back
    iol_abort(1);  // lets a second exclusive request in before the answer
    ASSERT_EQ(iol_port_config(1, 32, pin4), 0);
    IolMessage m;
    m.code = 22;
    m.port = 1;
    iol_dispatch_answer(&m);
    iol_dispatch_answer(&m);
    EXPECT_EQ(log.calls, (std::vector<std::vector<int>>{{'C', 5, 0}, {'C', 1, 0}}));
}

TEST_F(MasterLink, FrameLengthsFollowAnswersMessagesAndPadding) {
    allPortsIdle();
    iol_cycle();
    ASSERT_EQ(iol_read_identity(0), 0);  // 4-byte message, 9-byte answer
    exchange();
    const Bytes& withMessage = bus->sent.back();
    EXPECT_EQ(withMessage.size(), 136u);
    EXPECT_EQ(withMessage.back(), 4);
    exchange();
    const Bytes& next = bus->sent.back();
    EXPECT_EQ(next.size(), 141u);  // room for the 9 answer bytes
    EXPECT_EQ(next[0] & 1, 0);     // no messages: neither padding nor length byte
    // A message into a frame that must be longer for earlier answers: 0xFF, then the length in the last byte.
    ASSERT_EQ(iol_read_identity(1), 0);
    exchange();
    EXPECT_EQ(bus->sent.back().size(), 136u);
    ASSERT_EQ(iol_abort(2), 0);
    exchange();
    const Bytes& padded = bus->sent.back();
    EXPECT_EQ(padded.size(), 141u);
    EXPECT_EQ(padded[131 + 4], 0xFF);
    EXPECT_EQ(padded.back(), 141 - 1 - 131);
}

TEST_F(MasterLink, SendQueueKeepsItsOrderAndCodeTwoTravelsAlone) {
    allPortsIdle();
    iol_cycle();
    std::uint8_t data[200] = {};
    ASSERT_EQ(iol_send_code2(0, 1, 2), 0);
    ASSERT_EQ(iol_send_code2(1, 1, 2), 0);
    ASSERT_EQ(iol_isdu_write(2, 64, 0, 100, data), 0);
    exchange();
    Bytes first = lastMessages();
    EXPECT_EQ(first, (Bytes{0x02, 0x00, 0x06, 0x01, 0x02, 0x01}));  // the second code 2 waits
    exchange();
    Bytes second = lastMessages();
    ASSERT_GE(second.size(), 6u + 8u);
    EXPECT_EQ(second[0], 0x02);
    EXPECT_EQ(second[6], 0x0B);
    EXPECT_EQ(second.size(), 14u);  // no segment data beside a code 2
    exchange();
    Bytes third = lastMessages();
    EXPECT_EQ(third[0], 0xF1);
    EXPECT_EQ(third[2], 104);
}

TEST_F(MasterLink, LongSegmentsSpreadOverFrames) {
    allPortsIdle();
    iol_cycle();
    // Send: 188 budget - 4 header = 184, then 16.
    std::uint8_t data[200];
    for (int i = 0; i < 200; ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(iol_isdu_write(0, 64, 0, 200, data), 0);
    exchange();
    Bytes m1 = lastMessages();
    ASSERT_GE(m1.size(), 8u + 4u);
    EXPECT_EQ(m1[8], 0xF1);
    EXPECT_EQ(m1[10], 4 + 176);  // the code-11 message took 8 bytes of the budget
    exchange();
    Bytes m2 = lastMessages();
    EXPECT_EQ(m2[0], 0xF1);
    EXPECT_EQ(m2[2], 4 + 24);

    // Receive: an ISDU read announcing 200 bytes is fetched as 188 + 12.
    SetUp();
    allPortsIdle();
    iol_cycle();
    ASSERT_EQ(iol_isdu_read(1, 92, 0), 0);
    exchange();
    bus->events[1] = 5;  // result ready
    exchange(3);         // event arrives, is rung, fetch code 10 goes out
    EXPECT_EQ(lastMessages(), (Bytes{0x0A, 0x01, 0x04, 0x03}));
    bus->answers = {0, 200, 0};
    exchange(2);
    iol_cycle();  // dispatch queues the receive segment; the same cycle asks for its first 188 bytes
    EXPECT_EQ(lastMessages(), (Bytes{0xF0, 0x01, 0x04, 188}));
    bus->answers.assign(data, data + 188);
    exchange();
    EXPECT_EQ(lastMessages(), (Bytes{0xF0, 0x01, 0x04, 12}));
    bus->answers.assign(data + 188, data + 200);
    exchange(2);
    iol_cycle();
    ASSERT_FALSE(log.calls.empty());
    const auto& done = log.calls.back();
    ASSERT_EQ(done.size(), 3u + 200u);
    EXPECT_EQ(done[0], 'R');
    EXPECT_EQ(done[2], 200);
    EXPECT_EQ(done[3 + 199], 199);
    EXPECT_EQ(iol_port_state(1), 1);
}

TEST_F(MasterLink, AFullEventRingKeepsUnreadEventsAndReportsTheDropped) {
    exchange();
    // Ports not ready: event 3 handlers cannot act, so the ring fills (15 usable entries).
    for (int frame = 0; frame < 5; ++frame) {
        bus->events = {3, 3, 3, 3};
        exchange();
    }
    iol_cycle();
    EXPECT_EQ(iol_dropped_events(), 20u - 15u);
    EXPECT_EQ(std::count_if(log.calls.begin(), log.calls.end(), [](const auto& c) { return c[0] == 'D'; }), 5);
    // Once the ports are ready every kept event is fetched (15 code-6 requests).
    allPortsIdle();
    int fetches = 0;
    for (int i = 0; i < 20; ++i) {
        exchange();
        const Bytes m = lastMessages();
        for (std::size_t pos = 0; pos + 4 <= m.size() && m[pos] != 0xFF; pos += m[pos + 2]) fetches += m[pos] == 6;
        if (bus->sent.back()[0] & 1) bus->answers.assign(188, 0);
    }
    EXPECT_EQ(fetches, 15);
}

TEST_F(MasterLink, ProcessDataAndPinsMoveThroughTheStatusBytes) {
    iol_set_pd_lengths(1, 2, 2);
    const std::uint8_t out[3] = {0xA1, 0xA2, 0xA3};
    EXPECT_EQ(iol_write_pd(1, 3, out, true), 0);
    iol_write_pin2_outputs(0b0101);
    iol_cycle();
    iol_cycle();
    const Bytes& f = bus->sent.back();
    EXPECT_EQ(f[1], 0x10 | 0x0C);  // port 0 pin 2, port 1 new + valid output
    EXPECT_EQ(f[2], 0x10);         // port 2 pin 2
    EXPECT_EQ(f[3 + 32], 0xA1);
    EXPECT_EQ(f[3 + 32 + 1], 0xA2);
    EXPECT_EQ(f[3 + 32 + 2], 0x00);  // only the output length goes out
    exchange();
    EXPECT_EQ(bus->sent.back()[1], 0x10 | 0x04);  // valid kept, no new-data bit

    iol_set_pd_lengths(3, 0, 0);
    EXPECT_EQ(iol_write_pd(3, 1, out, true), 0);  // nothing to write
    bus->allStatus = 0x80 | 0x20 | 0x10;          // pin-2 high, new input on every port
    exchange(2);
    EXPECT_EQ(iol_read_pin2_levels(), 0x0F);
    std::uint8_t level = 0, length = 32;
    EXPECT_EQ(iol_read_pd(5, &length, &level), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(level, 1);
    std::uint8_t bytes[32];
    length = 32;
    EXPECT_EQ(iol_read_pd(1, &length, bytes), 0);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(iol_read_pd(9, &length, bytes), 4);

    bus->allStatus = 0xFF;  // no co-processor: every port falls to state 0
    allPortsIdle();
    exchange(2);
    for (std::uint8_t p = 0; p < 4; ++p) EXPECT_EQ(iol_port_state(p), 0);
    EXPECT_EQ(iol_isdu_read(0, 16, 0), 1);
}
