// chipburn against coprocessor-sim acting as the co-processor's bootloader:
// the real tool, the real access layer, a simulated chip.

#include "common/process/ChildProcess.h"
#include "linkvane/api/tests/LinkvaneProcess.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kFlashSize = 65536;

// A missing file gives an empty vector instead of an error, so a comparison with the expected
// bytes fails and the test goes on.
Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the bytes
// are in the file before the simulator or the tool opens it.
void writeAll(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Byte i is (i * 7 + seed) mod 256, which repeats every 256 bytes and not every 255. With seed 3
// the flash starts with 3, 10, 17, while the second chunk, at offset 255, starts with 252, so a
// chunk put in the wrong place shows up.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
    return bytes;
}

// Gives each test a temporary directory of its own. The simulator is not started by the
// constructor, so that a test can first write the flash content it wants the chip to begin with.
class ChipburnOnSim : public ::testing::Test {
protected:
    ChipburnOnSim() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/chipburn-test.XXXXXX";
        dir = ::mkdtemp(pattern);
        flash = dir / "flash.bin";
    }
    ~ChipburnOnSim() override {
        // The simulator ends first, so that its process no longer uses the flash file when the
        // directory is removed.
        sim.reset();
        fs::remove_all(dir);
    }

    void startSim() {
        sim = std::make_unique<veltra::sim::testing::CoprocessorSimProcess>(
            "", std::vector<std::string>{"--flash", flash.string()});
    }

    // Runs the real binary and waits for it to end. startSim must have been called, because the
    // socket path is taken from sim.
    proc::Result chipburn(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60)) {
        proc::Command command;
        command.argv = {"/usr/bin/env", "IOL_COPROCESSOR_SIM=" + sim->socketPath()};
        // The variables have to stand before the program path: env takes the first argument
        // without an equals sign as the command and passes on the rest.
        command.argv.insert(command.argv.end(), environment.begin(), environment.end());
        command.argv.push_back(std::string(LV_BINARY_DIR) + "/bin/chipburn");
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.timeout = timeout;
        return proc::run(command);
    }

    fs::path dir;
    fs::path flash;
    std::unique_ptr<veltra::sim::testing::CoprocessorSimProcess> sim;
};

// Counts the dumped frames that hold exactly `values` bytes. "Send: 8 0 0 0 8 " counts as five,
// since the space at its end yields no token.
std::size_t countSendLinesWith(const std::string& output, std::size_t values) {
    std::istringstream lines(output);
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 only tests the start of the line, so "Receive: " lines and other
        // output are passed over.
        if (line.rfind("Send: ", 0) != 0) continue;
        std::istringstream tokens(line.substr(6));
        std::size_t n = 0;
        for (std::string token; tokens >> token;) ++n;
        if (n == values) ++found;
    }
    return found;
}

}  // namespace

TEST_F(ChipburnOnSim, ReadOutGivesTheWholeFlash) {
    const Bytes content = pattern(kFlashSize, 3);
    writeAll(flash, content);
    startSim();
    const auto result = chipburn({"-r", (dir / "out.bin").string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output << result.error;
    EXPECT_NE(result.output.find("-- Reading Firmware to " + (dir / "out.bin").string() + ": --"), std::string::npos);
    EXPECT_EQ(readAll(dir / "out.bin"), content);
}

TEST_F(ChipburnOnSim, AWriteOf300BytesGoesInTwoChunksAndReadsBack) {
    writeAll(flash, pattern(kFlashSize, 9));  // not erased: the update has to erase first
    startSim();
    const Bytes image = pattern(300, 1);
    writeAll(dir / "image.bin", image);
    // The SPI dump makes the frames visible in the output, which is what the checks below search.
    const auto written = chipburn({"-w", (dir / "image.bin").string()}, {"SPI_DEBUGMODE=1", "DEBUGMODE="});
    ASSERT_EQ(written.exitStatus, 0) << written.error;
    // The address frame of the first chunk, 0x08000000, closed by its checksum 8. The second chunk
    // starts 255 bytes later, at 0x080000ff, and its checksum is 8 ^ ff = f7.
    EXPECT_NE(written.output.find("Send: 8 0 0 0 8 \n"), std::string::npos);
    EXPECT_NE(written.output.find("Send: 8 0 0 ff f7 \n"), std::string::npos);
    // 300 bytes split into 255 and 45, and each of the two data frames must go out exactly once.
    EXPECT_EQ(countSendLinesWith(written.output, 255), 1u);
    EXPECT_EQ(countSendLinesWith(written.output, 45), 1u);
    EXPECT_NE(written.output.find("Results are equal. Flash process successfull!"), std::string::npos);
    // The tool must not leave a copy of the read-back in /tmp. An older file of that name is
    // tolerated, and its time is only asked for when it exists, since last_write_time throws for a
    // missing file.
    EXPECT_FALSE(fs::exists("/tmp/fw.bin") && fs::last_write_time("/tmp/fw.bin") > fs::last_write_time(dir / "image.bin"));

    const Bytes flashed = readAll(flash);
    ASSERT_EQ(flashed.size(), kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin()));
    // The flash held a pattern before, so 0xFF in all the rest shows that the whole memory was
    // erased and not just the part the image covers.
    EXPECT_TRUE(std::all_of(flashed.begin() + 300, flashed.end(), [](std::uint8_t b) { return b == 0xFF; }));

    ASSERT_EQ(chipburn({"-r", (dir / "back.bin").string()}).exitStatus, 0);
    EXPECT_EQ(readAll(dir / "back.bin"), flashed);
}

TEST_F(ChipburnOnSim, ACorruptedReadBackFailsTheVerification) {
    startSim();
    writeAll(dir / "image.bin", pattern(600, 5));
    // Armed before the tool starts, so that the corruption hits the read-back of this very update.
    sim->control({{"cmd", "bootloader"}, {"corruptNextRead", true}});
    const auto result = chipburn({"-w", (dir / "image.bin").string()});
    EXPECT_EQ(result.exitStatus, 10);
    EXPECT_NE(result.error.find("Verification failed at byte"), std::string::npos);
    EXPECT_NE(result.error.find("run chipburn -w with the image again"), std::string::npos);
}

TEST_F(ChipburnOnSim, AnImageLargerThanTheFlashIsRefusedBeforeErasing) {
    const Bytes content = pattern(kFlashSize, 4);
    writeAll(flash, content);
    startSim();
    // One byte more than fits, the smallest image that has to be refused.
    writeAll(dir / "image.bin", pattern(kFlashSize + 1, 0));
    const auto result = chipburn({"-w", (dir / "image.bin").string()});
    EXPECT_EQ(result.exitStatus, 20);
    // Unchanged content proves that the length is checked ahead of the erase.
    EXPECT_EQ(readAll(flash), content);
}

TEST_F(ChipburnOnSim, ASilentBootloaderEndsWithAFailureCodeAfterBoundedRetries) {
    startSim();
    sim->control({{"cmd", "bootloader"}, {"silent", true}});
    // One unanswered frame can cost 1000 polls with pauses of 5 ms, about 5 seconds, so the tool
    // gets twice the usual limit to use up its retries.
    const auto result = chipburn({"-r", (dir / "out.bin").string()}, {}, std::chrono::seconds(120));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 40);
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    EXPECT_NE(result.error.find("giving up"), std::string::npos);
}

TEST_F(ChipburnOnSim, CheckTellsWhetherLinkvaneHoldsTheLinesAndLinkvaneRunsAfterAWrite) {
    startSim();
    // The -w behind -c is never looked at: ignored.bin does not exist, and the status is still 0.
    auto check = chipburn({"-c", "-w", "ignored.bin"});
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(check.output, "-- Checking if GPIO is busy\nDevice is unused!\n");

    writeAll(dir / "image.bin", pattern(1000, 2));
    ASSERT_EQ(chipburn({"-w", (dir / "image.bin").string()}).exitStatus, 0);
    // After the update the chip is still in its bootloader, so the firmware seen running below was
    // started by linkvane and not by chipburn.
    EXPECT_TRUE(sim->control({{"cmd", "status"}})["bootloader"].get<bool>());

    {
        const fs::path home = dir / "home";
        fs::create_directories(home);
        // Connected to the same simulator as the tool, so both compete for the same lines.
        apitest::LinkvaneProcess linkvane(home, {}, 0, false, sim->socketPath());
        // linkvane resets the chip with BOOT0 low: the firmware runs and is started.
        EXPECT_TRUE(sim->waitFor([](const nlohmann::json& s) { return s["running"] == true && s["started"] == true; },
                                 std::chrono::seconds(20)));
        check = chipburn({"-c"});
        EXPECT_EQ(check.exitStatus, 30);
        EXPECT_EQ(check.output, "-- Checking if GPIO is busy\nDevice is busy!\n");
        // linkvane has to be gone before the last check, which expects the lines to be free again.
        EXPECT_EQ(linkvane.terminate(std::chrono::seconds(10)), 0);
    }
    check = chipburn({"-c"});
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(check.output, "-- Checking if GPIO is busy\nDevice is unused!\n");
}

// No file that cannot be read ends the tool any other way than a missing one,
// and none touches the co-processor: its flash keeps what it had.
TEST_F(ChipburnOnSim, AFileThatCannotBeReadOrWrittenIsACleanErrorAndTouchesNothing) {
    const Bytes content = pattern(kFlashSize, 6);
    writeAll(flash, content);
    startSim();
    fs::create_directories(dir / "a directory");
    // Only names are listed here; the pipe itself is made below, before the loop runs.
    const std::vector<std::string> cases[] = {
        {"-w", (dir / "missing.bin").string()},
        {"-w", (dir / "a directory").string()},
        {"-w", dir.string() + "/"},
        {"-r", (dir / "a directory").string()},
        {"-r", (dir / "no such directory" / "out.bin").string()},
        {"-r", (dir / "a pipe").string()},
        {"-w", (dir / "a pipe").string()},
    };
    // Opening a pipe with nobody at the other end normally blocks, so a tool that simply opened it
    // would hang until the time limit.
    ASSERT_EQ(::mkfifo((dir / "a pipe").c_str(), 0600), 0);
    for (const auto& args : cases) {
        const auto result = chipburn(args);
        // An exit status keeps the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(result.exitStatus, 255) << args[1] << ": " << result.error;
        EXPECT_EQ(result.termSignal, 0);
        // A file error must end in a normal return and not in an uncaught exception, and the
        // message must be a single line that starts with "Can't ".
        EXPECT_EQ(result.error.find("terminate called"), std::string::npos) << result.error;
        EXPECT_EQ(result.error.rfind("Can't ", 0), 0u) << result.error;
        EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
    }
    EXPECT_EQ(readAll(flash), content);
    // The simulator counts transfers from its start. Zero holds because main checks the file
    // before it sets up any GPIO line or the SPI device.
    EXPECT_EQ(sim->control({{"cmd", "status"}})["flash"]["transfers"], 0) << "the co-processor was touched";
    // The pipe must not have been replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(dir / "a pipe"));
}

// Runs chipburn on a task of its own and ends the simulator, as a link that is
// pulled, once the tool has made `transfers` transfers.
proc::Result pullTheLinkDuring(veltra::sim::testing::CoprocessorSimProcess& sim,
                               const std::function<proc::Result()>& run, std::uint64_t transfers) {
    proc::Result result;
    // run() blocks until the tool ends, so it needs its own thread while this one watches the
    // transfer count. result is read only after join, so it needs no lock.
    std::thread tool([&] { result = run(); });
    const bool reached = sim.waitFor(
        [&](const nlohmann::json& s) { return s["flash"]["transfers"].get<std::uint64_t>() >= transfers; },
        std::chrono::seconds(60));
    // Done even when the count was not reached: the thread must be joined in either case, and the
    // tool needs an end to its work.
    sim.crash();
    tool.join();
    EXPECT_TRUE(reached);
    return result;
}

TEST_F(ChipburnOnSim, AFailedReadOutLeavesAnExistingOutputFileUntouched) {
    writeAll(flash, pattern(kFlashSize, 8));
    startSim();
    const fs::path out = dir / "out.bin";
    const Bytes kept = pattern(1000, 42);
    writeAll(out, kept);
    // A single read covers at most 255 bytes, so 65536 bytes take at least 258 reads of three
    // frames each. After 300 transfers the read-out is therefore still under way.
    const auto result = pullTheLinkDuring(*sim, [&] { return chipburn({"-r", out.string()}); }, 300);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0) << result.error;
    EXPECT_EQ(result.exitStatus, 40) << result.error;
    EXPECT_NE(result.error.find("Reading the flash failed; \"" + out.string() + "\" is left as it was."),
              std::string::npos)
        << result.error;
    EXPECT_EQ(readAll(out), kept);
    // A link to the output keeps being a link to it once a read-out succeeds.
    sim->restart();
    fs::create_symlink(out, dir / "link.bin");
    ASSERT_EQ(chipburn({"-r", (dir / "link.bin").string()}).exitStatus, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    // The read-out must go through the link into the file it points to.
    EXPECT_EQ(readAll(out), readAll(flash));
    // Removed before the count below, which allows for the flash file and the output only.
    fs::remove(dir / "link.bin");
    // Nothing half-written is left beside it either.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u) << "flash.bin and out.bin only";
}

TEST_F(ChipburnOnSim, ALinkThatVanishesMidFlashEndsWithTheWriteFailureAndTheHint) {
    startSim();
    writeAll(dir / "image.bin", pattern(kFlashSize, 11));
    // At most 255 bytes go into one write, so a full image takes at least 258 writes of five
    // frames each, 1290 in all. After 600 transfers the update cannot be complete.
    const auto result =
        pullTheLinkDuring(*sim, [&] { return chipburn({"-w", (dir / "image.bin").string()}); }, 600);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0) << result.error;
    EXPECT_EQ(result.exitStatus, 10) << result.error;
    EXPECT_NE(result.error.find("its flash is incomplete: run chipburn -w with the image again"), std::string::npos)
        << result.error;
}

TEST(ChipburnCommandLine, WithoutHardwareOrSimulatorEachActionEndsWithStatus50) {
    // With a GPIO chip present the tool could get hold of real lines, and the expected status
    // would no longer be certain.
    if (fs::exists("/dev/gpiochip0")) GTEST_SKIP() << "this machine has GPIO chips of its own";
    char pattern[] = "/tmp/chipburn-nohw.XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    // The image has to be readable: files are checked before the hardware, and a missing one would
    // end with 255 instead of 50.
    writeAll(dir / "image.bin", Bytes(300, 1));
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-w", (dir / "image.bin").string()}, "IOL_COPROCESSOR_SIM="},
        {{"-r", (dir / "out.bin").string()}, "IOL_COPROCESSOR_SIM="},
        {{"-c"}, "IOL_COPROCESSOR_SIM="},
        {{"-w", (dir / "image.bin").string()}, "IOL_COPROCESSOR_SIM=" + (dir / "no.sock").string()},
    };
    for (const auto& [args, variable] : cases) {
        proc::Command command;
        command.argv = {"/usr/bin/env", variable, std::string(LV_BINARY_DIR) + "/bin/chipburn"};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        const auto result = proc::run(command);
        EXPECT_EQ(result.exitStatus, 50) << args[0] << " " << variable << ": " << result.error;
        EXPECT_EQ(result.termSignal, 0);
        // The message has to tell the user how to start the simulator.
        EXPECT_NE(result.error.find("coprocessor-sim --socket"), std::string::npos) << result.error;
        EXPECT_LE(std::count(result.error.begin(), result.error.end(), '\n'), 2) << result.error;
    }
    // A read-out that never reached the chip must not create its output file.
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    fs::remove_all(dir);
}

TEST(ChipburnCommandLine, HelpNoOptionAndUnknownOptions) {
    proc::Command help;
    // -h comes first, so -c has no effect and no hardware is needed.
    help.argv = {std::string(LV_BINARY_DIR) + "/bin/chipburn", "-h", "-c"};
    const auto shown = proc::run(help);
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.output.rfind("-- Chipburn --\n-r <filename>: Reads the whole memory to the given file.\n", 0), 0u);
    EXPECT_NE(shown.output.find("\nReturn Codes:\n-  0: Everything went smooth.\n"), std::string::npos);
    EXPECT_NE(shown.output.find("- SPI_DEBUGMODE: Output transferred bytes over SPI.\n"), std::string::npos);
    // Every option and every status the tool ends with.
    for (const char* line : {"\n-c: ", "\n-h: ", "\n- 40: ", "\n- 50: "}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line;
    }

    // No option, an unknown letter, -r without its file name and a plain word: getopt turns the
    // first and last into -1 and the others into '?'.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-x"}, {"-r"}, {"file"}}) {
        proc::Command command;
        command.argv = {std::string(LV_BINARY_DIR) + "/bin/chipburn"};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        const auto result = proc::run(command);
        EXPECT_EQ(result.exitStatus, 255);
        // Nothing goes to stdout; getopt writes its own complaints to stderr.
        EXPECT_EQ(result.output, "");
    }
}
