// A machine without the co-processor, or a simulator socket that is missing, gets one line
// that tells what to do, before the caller's own message; errno stays the chip open's.

#include "common/coprocessor/LinuxCoprocessorHardware.h"
#include "common/coprocessor/SimulatedCoprocessorHardware.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string openBoot0Capturing(hw::ICoprocessorHardware& hardware, int& error) {
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_FALSE(hardware.openChip(hw::Line::Boot0));
    error = errno;
    // A second failing open (the reset chip, a retry) adds no second hint.
    EXPECT_FALSE(hardware.openChip(hw::Line::Reset));
    return testing::internal::GetCapturedStderr();
}

TEST(MissingCoprocessorHint, NoGpioChipNamesTheSimulatorVariable) {
    hw::GpioSettings gpio;
    gpio.boot0Chip = "gpiochip-not-on-this-machine";
    gpio.resetChip = "gpiochip-not-on-this-machine-either";
    hw::LinuxCoprocessorHardware hardware({}, gpio);
    int error = 0;
    const std::string printed = openBoot0Capturing(hardware, error);
    EXPECT_EQ(printed,
              "There is no GPIO chip gpiochip-not-on-this-machine here: without the gateway's co-processor, start "
              "coprocessor-sim --socket PATH and set IOL_COPROCESSOR_SIM=PATH.\n");
    EXPECT_EQ(error, ENOENT);
}

TEST(MissingCoprocessorHint, MissingSocketIsNamed) {
    const std::string socket = (std::filesystem::temp_directory_path() / "no-such-coprocessor-sim.sock").string();
    std::filesystem::remove(socket);
    hw::SimulatedCoprocessorHardware hardware(socket, {}, {});
    int error = 0;
    const std::string printed = openBoot0Capturing(hardware, error);
    EXPECT_EQ(printed, "IOL_COPROCESSOR_SIM names " + socket + ", which does not exist: start coprocessor-sim --socket " +
                           socket + " first.\n");
    EXPECT_EQ(error, ENOENT);
}

TEST(MissingCoprocessorHint, SilentSocketIsNamedWithTheReason) {
    // A socket file left behind by a simulator that is gone: it exists, but nobody listens.
    const std::string socket = (std::filesystem::temp_directory_path() / ("stale-sim-" + std::to_string(::getpid()) + ".sock")).string();
    std::filesystem::remove(socket);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    hw::SimulatedCoprocessorHardware hardware(socket, {}, {});
    int error = 0;
    const std::string printed = openBoot0Capturing(hardware, error);
    std::filesystem::remove(socket);
    EXPECT_EQ(printed, "IOL_COPROCESSOR_SIM names " + socket + ", where no simulator answers (" + std::strerror(ECONNREFUSED) +
                           "): start coprocessor-sim --socket " + socket + " first.\n");
    EXPECT_EQ(error, ECONNREFUSED);
}

}  // namespace
