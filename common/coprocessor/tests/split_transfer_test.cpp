// A transfer started on the simulated back-end is answered by the time it is
// finished, and any other access in between finishes it first, so that the one
// stream to the simulator stays in step. A simulator that goes away reads as an
// absent chip.

#include "common/coprocessor/SimWire.h"
#include "common/coprocessor/SimulatedCoprocessorHardware.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using hw::simwire::Message;
using hw::simwire::MessageType;

// Answers a transfer with its bytes plus one and every other request with status 0;
// records the order of the requests. Serves one connection.
class EchoSimulator {
public:
    explicit EchoSimulator(int answers) {
        path_ = (std::filesystem::temp_directory_path() / ("split-transfer-" + std::to_string(::getpid()) + ".sock")).string();
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this, answers] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            Message request;
            for (int i = 0; i < answers && hw::simwire::receiveMessage(fd, request); ++i) {
                order.push_back(request.type);
                Message reply{request.type, {0}};
                if (request.type == MessageType::Transfer) {
                    reply.payload.assign(request.payload.begin() + 5, request.payload.end());
                    for (auto& b : reply.payload) ++b;
                }
                hw::simwire::sendMessage(fd, reply);
            }
            ::close(fd);  // then the simulator is gone
        });
    }
    ~EchoSimulator() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    void join() { thread_.join(); }
    const std::string& path() const { return path_; }

    std::vector<MessageType> order;

private:
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

TEST(SimulatedSplitTransfer, AnsweredAtTheFinishOrByTheNextAccessAndAllOnesOnceTheSimulatorIsGone) {
    EchoSimulator simulator(3);
    hw::SimulatedCoprocessorHardware hardware(simulator.path(), {}, {});
    ASSERT_TRUE(hardware.openChip(hw::Line::Reset));
    ASSERT_TRUE(hardware.getLine(hw::Line::Reset));

    const std::uint8_t out[3] = {1, 2, 3};
    std::uint8_t in[3] = {};
    hardware.startTransfer(out, in, 3);
    EXPECT_EQ(hardware.finishTransfer(), 3);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 3), (std::vector<std::uint8_t>{2, 3, 4}));

    // A line change between start and finish takes the transfer's answer first.
    const std::uint8_t next[2] = {10, 20};
    std::uint8_t answer[2] = {};
    hardware.startTransfer(next, answer, 2);
    EXPECT_TRUE(hardware.setLine(hw::Line::Reset, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + 2), (std::vector<std::uint8_t>{11, 21}));
    EXPECT_EQ(hardware.finishTransfer(), 2);

    simulator.join();
    hardware.startTransfer(out, in, 3);
    EXPECT_EQ(hardware.finishTransfer(), -1);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(simulator.order, (std::vector<MessageType>{MessageType::Transfer, MessageType::Transfer, MessageType::SetLine}));
}

}  // namespace
