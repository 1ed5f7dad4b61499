// chipburn against coprocessor-sim acting as the co-processor's bootloader:
// the real tool, the real access layer, a simulated chip.

#include "common/process/ChildProcess.h"
#include "common/testing/LinkvaneProcess.h"
#include "common/testing/TempDir.h"
#include "sim/coprocessor/tests/CoprocessorSimProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// 64 KiB, the size a read-out must have and the largest image an update accepts.
constexpr std::size_t kFlashSize = 65536;

// A file that is missing or cannot be opened gives an empty result, so a comparison fails instead
// of the test throwing.
Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const Bytes& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a process started next reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Steps of 7 modulo 256: seed 3 gives 3, 10, 17 and so on. The pattern repeats after 256 bytes and
// not after 255, the largest chunk, so a chunk that lands one chunk too early or too late shows up
// as a difference. Another seed below 256 changes every byte.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
    return bytes;
}

// Gives each test a directory of its own, a flash file in it and a simulator that is started on
// demand. A test that cares about the old contents writes the flash file, calls startSim and then
// runs the tool as a separate process.
class ChipburnOnSim : public ::testing::Test {
protected:
    // The simulator goes before the directory that holds its flash file.
    ~ChipburnOnSim() override { sim.reset(); }

    // Not done in the constructor, so that a test can put known contents into the flash file
    // first.
    void startSim() {
        sim = std::make_unique<veltra::sim::testing::CoprocessorSimProcess>(
            "", std::vector<std::string>{"--flash", flash.string()});
    }

    // The simulator must have been started, as its socket path is read here. The tool runs through
    // env, which takes the variable settings first, then the program, then the program's own
    // arguments; the order of the inserts below follows that.
    proc::Result chipburn(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60)) {
        proc::Command command;
        command.argv = {"/usr/bin/env", "IOL_COPROCESSOR_SIM=" + sim->socketPath()};
        command.argv.insert(command.argv.end(), environment.begin(), environment.end());
        command.argv.push_back(std::string(LV_BINARY_DIR) + "/bin/chipburn");
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.timeout = timeout;
        return proc::run(command);
    }

    veltra::testing::TempDir dir{"chipburn-test"};
    fs::path flash = dir / "flash.bin";
    std::unique_ptr<veltra::sim::testing::CoprocessorSimProcess> sim;
};

// Counts the traced transfers that carried exactly this many bytes. "Send: 8 0 0 0 8 " has five
// values, so it counts for 5 and for nothing else.
std::size_t countSendLinesWith(const std::string& output, std::size_t values) {
    std::istringstream lines(output);
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Send: ", 0) != 0) continue;
        // 6 is the length of "Send: ".
        std::istringstream tokens(line.substr(6));
        std::size_t n = 0;
        for (std::string token; tokens >> token;) ++n;
        if (n == values) ++found;
    }
    return found;
}

}  // namespace

TEST_F(ChipburnOnSim, ReadOutGivesTheWholeFlash) {
    // A patterned flash, since an erased one would look right even if chunks were mixed up.
    const Bytes content = pattern(kFlashSize, 3);
    writeAll(flash, content);
    startSim();
    const auto result = chipburn({"-r", (dir / "out.bin").string()});
    EXPECT_EQ(result.exitStatus, 0) << result.output << result.error;
    EXPECT_NE(result.output.find("-- Reading Firmware to " + (dir / "out.bin").string() + ": --"), std::string::npos);
    // Compares size and contents at once, so a missing last byte fails as well.
    EXPECT_EQ(readAll(dir / "out.bin"), content);
}

TEST_F(ChipburnOnSim, AWriteOf300BytesGoesInTwoChunksAndReadsBack) {
    writeAll(flash, pattern(kFlashSize, 9));  // not erased: the update has to erase first
    startSim();
    const Bytes image = pattern(300, 1);
    writeAll(dir / "image.bin", image);
    // An empty DEBUGMODE is still present in the environment, so it turns the debug output on just
    // as 1 does.
    const auto written = chipburn({"-w", (dir / "image.bin").string()}, {"SPI_DEBUGMODE=1", "DEBUGMODE="});
    ASSERT_EQ(written.exitStatus, 0) << written.error;
    // The first chunk's address 0x08000000, high byte first, with its checksum 08.
    EXPECT_NE(written.output.find("Send: 8 0 0 0 8 \n"), std::string::npos);
    // The second chunk starts 255 bytes on, at 0x080000FF: 08 ^ ff = f7.
    EXPECT_NE(written.output.find("Send: 8 0 0 ff f7 \n"), std::string::npos);
    // 300 bytes split into 255 and 45. The data goes out in a transfer apart from its length and
    // checksum, so the lines have exactly these counts, and finding one of each shows that no
    // chunk was sent twice.
    EXPECT_EQ(countSendLinesWith(written.output, 255), 1u);
    EXPECT_EQ(countSendLinesWith(written.output, 45), 1u);
    EXPECT_NE(written.output.find("Results are equal. Flash process successfull!"), std::string::npos);
    // The update must not leave a copy of the firmware there. A file that some other run left
    // behind is accepted as long as it is older than the image.
    EXPECT_FALSE(fs::exists("/tmp/fw.bin") && fs::last_write_time("/tmp/fw.bin") > fs::last_write_time(dir / "image.bin"));

    const Bytes flashed = readAll(flash);
    ASSERT_EQ(flashed.size(), kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin()));
    // What lies behind the image reads as erased, so the old contents went everywhere and not just
    // under the new bytes.
    EXPECT_TRUE(std::all_of(flashed.begin() + 300, flashed.end(), [](std::uint8_t b) { return b == 0xFF; }));

    // The read-out has to agree with the simulator's own file, old end of the flash included.
    ASSERT_EQ(chipburn({"-r", (dir / "back.bin").string()}).exitStatus, 0);
    EXPECT_EQ(readAll(dir / "back.bin"), flashed);
}

TEST_F(ChipburnOnSim, ACorruptedReadBackFailsTheVerification) {
    startSim();
    writeAll(dir / "image.bin", pattern(600, 5));
    // Set before the tool starts, so the damage hits the first read of the update, which is the
    // read-back after the write.
    sim->control({{"cmd", "bootloader"}, {"corruptNextRead", true}});
    const auto result = chipburn({"-w", (dir / "image.bin").string()});
    // The same status as a failed write; the message is what tells the user that the verification
    // failed.
    EXPECT_EQ(result.exitStatus, 10);
    EXPECT_NE(result.error.find("Verification failed at byte"), std::string::npos);
    EXPECT_NE(result.error.find("run chipburn -w with the image again"), std::string::npos);
}

// Neither an image larger than the flash nor an empty one gets as far as the
// erase: the old firmware stays.
TEST_F(ChipburnOnSim, AnEmptyOrTooLargeImageIsRefusedBeforeErasing) {
    const Bytes content = pattern(kFlashSize, 4);
    writeAll(flash, content);
    startSim();
    // One byte too many and none at all: the two edges of the allowed length.
    for (const std::size_t size : {kFlashSize + 1, std::size_t{0}}) {
        writeAll(dir / "image.bin", pattern(size, 0));
        const auto result = chipburn({"-w", (dir / "image.bin").string()});
        EXPECT_EQ(result.exitStatus, 20) << size << ": " << result.error;
        // One line of error, so nothing further was tried after the refusal.
        EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
        EXPECT_EQ(readAll(flash), content) << size;
        // The unchanged flash alone would not show this: no transfer at all means that the image
        // was judged before the bus was used.
        EXPECT_EQ(sim->control({{"cmd", "status"}})["flash"]["transfers"], 0) << size << ": the co-processor was touched";
    }
}

// A silent bootloader and a halted chip are told apart from a failed flash:
// the tool says what it waits for while it waits, and ends before it erases.
TEST_F(ChipburnOnSim, ABootloaderThatNeverAnswersIsNamedWhileWaitedForAndNothingIsErased) {
    const Bytes content = pattern(kFlashSize, 12);
    writeAll(flash, content);
    startSim();
    writeAll(dir / "image.bin", pattern(600, 1));
    // Each fault is paired with a different action, so both -r and -w are seen to stop at the
    // start. Either fault leaves the start byte unanswered.
    const struct {
        nlohmann::json fault;
        std::vector<std::string> args;
    } cases[] = {
        {{{"cmd", "bootloader"}, {"silent", true}}, {"-r", (dir / "out.bin").string()}},
        {{{"cmd", "halt"}}, {"-w", (dir / "image.bin").string()}},
    };
    for (const auto& c : cases) {
        sim->control(c.fault);
        // More than the usual minute: three starts wait about 5 s each in pauses alone, and the
        // transfers between them take time too.
        const auto result = chipburn(c.args, {}, std::chrono::seconds(120));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 50) << c.fault << result.error;
        EXPECT_NE(result.error.find("Waiting for the co-processor's bootloader to answer (its start after a reset "
                                    "with BOOT0 high); it is given 5 s..."),
                  std::string::npos)
            << result.error;
        EXPECT_NE(result.error.find("nothing was erased, written or read"), std::string::npos) << result.error;
        // Three starts, and no erase or chunk retries behind them.
        EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 7) << result.error;
        // A read-out that did not begin must not create its file either.
        EXPECT_FALSE(fs::exists(dir / "out.bin"));
        EXPECT_EQ(readAll(flash), content) << c.fault;
        // Both faults are lifted whichever was set, so the next case runs with its own fault
        // alone.
        sim->control({{"cmd", "bootloader"}, {"silent", false}});
        sim->control({{"cmd", "resume"}});
    }
}

TEST_F(ChipburnOnSim, CheckTellsWhetherLinkvaneHoldsTheLinesAndLinkvaneRunsAfterAWrite) {
    startSim();
    // With no other program on the simulator the lines are free, and the output is compared whole
    // because scripts may read it.
    auto check = chipburn({"-c"});
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(check.output, "-- Checking if GPIO is busy\nDevice is unused!\n");

    writeAll(dir / "image.bin", pattern(1000, 2));
    ASSERT_EQ(chipburn({"-w", (dir / "image.bin").string()}).exitStatus, 0);
    // The update leaves the chip in its bootloader, so the next part shows that linkvane can bring
    // it back to its firmware from there.
    EXPECT_TRUE(sim->control({{"cmd", "status"}})["bootloader"].get<bool>());

    {
        const fs::path home = dir / "home";
        fs::create_directories(home);
        // Works on the same simulator through the same socket, so its lines are the ones chipburn
        // asks about. The block ends its life before the last check.
        veltra::testing::LinkvaneProcess linkvane(home, {}, 0, false, sim->socketPath());
        // linkvane resets the chip with BOOT0 low: the firmware runs and is started.
        EXPECT_TRUE(sim->waitFor([](const nlohmann::json& s) { return s["running"] == true && s["started"] == true; },
                                 std::chrono::seconds(20)));
        // Asked only after the firmware was seen to start, when linkvane surely holds the lines;
        // sooner, the answer would depend on timing.
        check = chipburn({"-c"});
        EXPECT_EQ(check.exitStatus, 30);
        EXPECT_EQ(check.output, "-- Checking if GPIO is busy\nDevice is busy!\n");
        EXPECT_EQ(linkvane.terminate(std::chrono::seconds(10)), 0);
    }
    // The lines are free again once their holder has ended.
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
    // Both directions, with names that are missing, that are directories, that lie in a missing
    // directory or that name a pipe. The pipe appears twice because opening one can block for ever
    // when nobody is at its other end.
    const std::vector<std::string> cases[] = {
        {"-w", (dir / "missing.bin").string()},
        {"-w", (dir / "a directory").string()},
        {"-w", dir.string() + "/"},
        {"-r", (dir / "a directory").string()},
        {"-r", (dir / "no such directory" / "out.bin").string()},
        {"-r", (dir / "a pipe").string()},
        {"-w", (dir / "a pipe").string()},
    };
    // The list above holds names only, so it is enough that the pipe exists before the loop.
    ASSERT_EQ(::mkfifo((dir / "a pipe").c_str(), 0600), 0);
    for (const auto& args : cases) {
        const auto result = chipburn(args);
        EXPECT_EQ(result.exitStatus, 255) << args[1] << ": " << result.error;
        // Together with the next check this shows an ordinary exit: no signal, and no exception
        // that escaped from main.
        EXPECT_EQ(result.termSignal, 0);
        EXPECT_EQ(result.error.find("terminate called"), std::string::npos) << result.error;
        // With a start position of 0, rfind finds the text at the beginning or not at all.
        EXPECT_EQ(result.error.rfind("Can't ", 0), 0u) << result.error;
        EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
    }
    EXPECT_EQ(readAll(flash), content);
    EXPECT_EQ(sim->control({{"cmd", "status"}})["flash"]["transfers"], 0) << "the co-processor was touched";
    // A read-out that replaced its target without looking would have turned the pipe into a
    // regular file.
    EXPECT_TRUE(fs::is_fifo(dir / "a pipe"));
}

// Runs chipburn on a task of its own and ends the simulator, as a link that is
// pulled, once the tool has made `transfers` transfers.
proc::Result pullTheLinkDuring(veltra::sim::testing::CoprocessorSimProcess& sim,
                               const std::function<proc::Result()>& run, std::uint64_t transfers) {
    proc::Result result;
    // The run blocks until the tool ends, so it needs a thread of its own while this one watches
    // the counter. The result is read after the join, when the thread no longer writes it.
    std::thread tool([&] { result = run(); });
    const bool reached = sim.waitFor(
        [&](const nlohmann::json& s) { return s["flash"]["transfers"].get<std::uint64_t>() >= transfers; },
        std::chrono::seconds(60));
    // Before the join and even when the count was not reached: losing the link is what ends the
    // tool, and joining first would let it finish undisturbed.
    sim.crash();
    tool.join();
    // Checked last, so a run that ended too early fails the test instead of passing for a pulled
    // link.
    EXPECT_TRUE(reached);
    return result;
}

TEST_F(ChipburnOnSim, AFailedReadOutLeavesAnExistingOutputFileUntouched) {
    writeAll(flash, pattern(kFlashSize, 8));
    startSim();
    const fs::path out = dir / "out.bin";
    const Bytes kept = pattern(1000, 42);
    writeAll(out, kept);
    // One read command takes at least 14 transfers: four for each of three frames and their
    // answers, then the dummy and the data. 65536 bytes need 258 commands of up to 255 bytes, over
    // 3600 transfers, so 300 lie well inside the read-out.
    const auto result = pullTheLinkDuring(*sim, [&] { return chipburn({"-r", out.string()}); }, 300);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0) << result.error;
    EXPECT_EQ(result.exitStatus, 40) << result.error;
    EXPECT_NE(result.error.find("Reading the flash failed; \"" + out.string() + "\" is left as it was."),
              std::string::npos)
        << result.error;
    // The old file is whole, not cut short or partly overwritten.
    EXPECT_EQ(readAll(out), kept);
    // A link to the output keeps being a link to it once a read-out succeeds.
    sim->restart();
    // The simulator was ended by the first part, so it had to be started again before this
    // read-out.
    fs::create_symlink(out, dir / "link.bin");
    ASSERT_EQ(chipburn({"-r", (dir / "link.bin").string()}).exitStatus, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    // The link was followed: the contents are in the file behind it.
    EXPECT_EQ(readAll(out), readAll(flash));
    // Taken away so that the count below is about files the tool might have left.
    fs::remove(dir / "link.bin");
    // Nothing half-written is left beside it either.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u) << "flash.bin and out.bin only";
}

TEST_F(ChipburnOnSim, ALinkThatVanishesMidFlashEndsWithTheWriteFailureAndTheHint) {
    startSim();
    // An image as large as the flash makes the write long enough to be cut off in the middle.
    writeAll(dir / "image.bin", pattern(kFlashSize, 11));
    const auto result =
        pullTheLinkDuring(*sim, [&] { return chipburn({"-w", (dir / "image.bin").string()}); }, 600);
    // The tool must give up by itself when the link is gone; a timeout would mean that it kept
    // retrying.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0) << result.error;
    // The flash may already be erased at this point, so the status is that of a failed write and
    // the message says how to recover.
    EXPECT_EQ(result.exitStatus, 10) << result.error;
    EXPECT_NE(result.error.find("its flash is incomplete: run chipburn -w with the image again"), std::string::npos)
        << result.error;
}

TEST(ChipburnCommandLine, WithoutHardwareOrSimulatorEachActionEndsWithStatus50) {
    // On such a machine the tool would drive real lines, and the expected status would not come.
    if (fs::exists("/dev/gpiochip0")) GTEST_SKIP() << "this machine has GPIO chips of its own";
    const veltra::testing::TempDir dir("chipburn-nohw");
    writeAll(dir / "image.bin", Bytes(300, 1));
    // An empty variable selects no simulator, so the tool looks for hardware; the last case names
    // a socket that nobody serves. Both have to end in the same way.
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
        // The error also tells a developer without hardware how to get a simulator.
        EXPECT_NE(result.error.find("coprocessor-sim --socket"), std::string::npos) << result.error;
        // At most two lines, so no retries pile up behind the first failure.
        EXPECT_LE(std::count(result.error.begin(), result.error.end(), '\n'), 2) << result.error;
    }
    // The read-out failed before it had anything to write, so no empty file may remain.
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

TEST(ChipburnCommandLine, HelpNoOptionAndUnknownOptions) {
    // Help wins wherever it stands: before another option, and after a complete "-r out". No
    // simulator is needed, as the tool returns before it makes its hardware object.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"-h", "-c"}, {"-r", "out", "--help"}}) {
        proc::Command help;
        help.argv = {std::string(LV_BINARY_DIR) + "/bin/chipburn"};
        help.argv.insert(help.argv.end(), args.begin(), args.end());
        const auto shown = proc::run(help);
        EXPECT_EQ(shown.exitStatus, 0) << args[0] << shown.error;
        // The text begins with the title and the first option, so nothing is printed ahead of it.
        EXPECT_EQ(shown.output.rfind("-- Chipburn --\n-r <filename>: Reads the whole memory to the given file.\n", 0), 0u);
        EXPECT_NE(shown.output.find("\nReturn Codes:\n-  0: Everything went smooth.\n"), std::string::npos);
        EXPECT_NE(shown.output.find("- SPI_DEBUGMODE: Output transferred bytes over SPI.\n"), std::string::npos);
        // Every option and every status the tool ends with.
        for (const char* line : {"\n-c: ", "\n-h, --help: ", "\n- 40: ", "\n- 50: "}) {
            EXPECT_NE(shown.output.find(line), std::string::npos) << line;
        }
    }

    // Without arguments: the same help, as the error it is.
    proc::Command none;
    none.argv = {std::string(LV_BINARY_DIR) + "/bin/chipburn"};
    const auto bare = proc::run(none);
    // -1 from main arrives as 255, because an exit status keeps eight bits.
    EXPECT_EQ(bare.exitStatus, 255);
    // Nothing on stdout: a script that captures the output must not take the help for a result.
    EXPECT_EQ(bare.output, "");
    EXPECT_EQ(bare.error.rfind("-- Chipburn --\n", 0), 0u) << bare.error;
}

// Whatever the tool would not do as asked is refused with one line before the
// co-processor or any file is touched.
TEST_F(ChipburnOnSim, ArgumentsItWouldNotHonourAreRefusedBeforeAnythingIsTouched) {
    const Bytes content = pattern(kFlashSize, 13);
    writeAll(flash, content);
    startSim();
    writeAll(dir / "image.bin", pattern(300, 2));
    const std::string image = (dir / "image.bin").string();
    const std::string out = (dir / "out.bin").string();
    // Starting the simulator may count as a restart, so the number is compared with this one and
    // not with 0.
    const auto before = sim->control({{"cmd", "status"}});
    // The whole line is expected, so the wording, the quotes and the pointer to --help are all
    // fixed. The cases follow main's checks: unknown option, missing file, no option, something
    // left over, empty name, and a name that looks like an option.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-x"}, "chipburn: unknown option \"-x\" (see chipburn --help)\n"},
        {{"-r"}, "chipburn: -r needs a FILE (see chipburn --help)\n"},
        {{"file"}, "chipburn: unexpected argument \"file\"; the first argument is one of -c, -r FILE, -w FILE (see chipburn --help)\n"},
        {{"-c", "-w", image}, "chipburn: unexpected argument \"-w\" after -c; one option at a time (see chipburn --help)\n"},
        {{"-w", image, "-r", out}, "chipburn: unexpected argument \"-r\" after -w; one option at a time (see chipburn --help)\n"},
        {{"-r", out, "extra"}, "chipburn: unexpected argument \"extra\" after -r; one option at a time (see chipburn --help)\n"},
        {{"-r", ""}, "chipburn: -r needs a FILE, not an empty name (see chipburn --help)\n"},
        {{"-w", ""}, "chipburn: -w needs a FILE, not an empty name (see chipburn --help)\n"},
        {{"-r", "-w"}, "chipburn: \"-w\" after -r looks like an option; write ./-w for a file of that name (see chipburn --help)\n"},
    };
    for (const auto& c : cases) {
        const auto result = chipburn(c.args);
        EXPECT_EQ(result.exitStatus, 255) << c.line;
        // The "-- Reading" and "-- Writing" headings are printed after these checks, so stdout
        // stays empty.
        EXPECT_EQ(result.output, "") << c.line;
        EXPECT_EQ(result.error, c.line);
    }
    EXPECT_EQ(readAll(flash), content);
    // "-r out extra" names a usable file, and even that one must not be created.
    EXPECT_FALSE(fs::exists(out));
    const auto status = sim->control({{"cmd", "status"}});
    EXPECT_EQ(status["flash"]["transfers"], 0) << "the co-processor was touched";
    // A reset takes no SPI transfer, so the transfer count alone would miss it.
    EXPECT_EQ(status["restarts"], before["restarts"]) << "the co-processor was reset";
}

// Two reads of every chunk: one that differs from the other is a read-out that
// cannot be trusted, and the output file is left as it was.
TEST_F(ChipburnOnSim, AReadOutWhoseTwoReadsDifferEndsWithStatus40AndLeavesTheFile) {
    const Bytes content = pattern(kFlashSize, 14);
    writeAll(flash, content);
    startSim();
    const fs::path out = dir / "out.bin";
    const Bytes kept = pattern(100, 7);
    writeAll(out, kept);
    // Damages one read and is then used up, so the other read of that chunk is right and the two
    // differ.
    sim->control({{"cmd", "bootloader"}, {"corruptNextRead", true}});
    const auto result = chipburn({"-r", out.string()});
    EXPECT_EQ(result.exitStatus, 40) << result.error;
    // 127 is 0x7F, and the flash starts at 0x08000000, so the message has to give 0x0800007F.
    EXPECT_NE(result.error.find("Two reads of the flash differ at byte 127 (0x0800007F)"), std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find("Reading the flash failed; \"" + out.string() + "\" is left as it was."),
              std::string::npos)
        << result.error;
    // The file is replaced after both reads agree, so a difference leaves its old contents.
    EXPECT_EQ(readAll(out), kept);

    // The same link without the fault: both reads agree and the file is the flash.
    ASSERT_EQ(chipburn({"-r", out.string()}).exitStatus, 0);
    EXPECT_EQ(readAll(out), content);
}

// While linkvane holds the lines, -r and -w end as -c does, before a line is
// set or a byte is sent: linkvane's co-processor is not reset under it.
TEST_F(ChipburnOnSim, ABusyCoprocessorEndsWithStatus30BeforeAnythingIsSent) {
    const Bytes content = pattern(kFlashSize, 15);
    writeAll(flash, content);
    startSim();
    writeAll(dir / "image.bin", pattern(1000, 3));
    const fs::path home = dir / "home";
    fs::create_directories(home);
    veltra::testing::LinkvaneProcess linkvane(home, {}, 0, false, sim->socketPath());
    // An assertion and not an expectation: without linkvane on the lines, the runs below would
    // really flash the chip.
    ASSERT_TRUE(sim->waitFor([](const nlohmann::json& s) { return s["running"] == true && s["started"] == true; },
                             std::chrono::seconds(20)));
    // Taken after linkvane's own start, which resets the chip, so any further restart is
    // chipburn's doing.
    const auto before = sim->control({{"cmd", "status"}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-w", (dir / "image.bin").string()}, {"-r", (dir / "out.bin").string()}}) {
        const auto result = chipburn(args);
        EXPECT_EQ(result.exitStatus, 30) << args[0] << ": " << result.error;
        EXPECT_NE(result.output.find("\nDevice is busy!\n"), std::string::npos) << result.output;
        // The whole text is compared: it names who may hold the lines and promises that nothing
        // was sent, which the checks after the loop confirm.
        EXPECT_EQ(result.error,
                  "The co-processor's GPIO lines are held by another program (linkvane while it runs): stop it first. "
                  "Nothing was sent to the co-processor.\n");
    }
    const auto after = sim->control({{"cmd", "status"}});
    EXPECT_EQ(after["restarts"], before["restarts"]) << "linkvane's co-processor was reset";
    EXPECT_EQ(after["flash"]["transfers"], 0);
    // The firmware still runs under linkvane, so BOOT0 and reset were left alone.
    EXPECT_TRUE(after["running"].get<bool>());
    EXPECT_EQ(readAll(flash), content);
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    // linkvane still ends in order after chipburn has tried twice to take its lines.
    EXPECT_EQ(linkvane.terminate(std::chrono::seconds(10)), 0);
}

// One refused frame anywhere in an update, the start byte, the erase, a write's
// command, address or data: the update still ends with the image in the flash.
// A refused data frame may have programmed its cells, so that write is only
// tried again after an erase.
TEST_F(ChipburnOnSim, OneRefusedFrameAnywhereInAnUpdateIsRecovered) {
    // 600 bytes are written as 255, 255 and 90, so there are three writes.
    const Bytes image = pattern(600, 8);
    writeAll(dir / "image.bin", image);
    // Frames of an update: 1 start, 2-4 erase (command, count, codes), then
    // three per write (command, address, data): 7 is the first write's data, 13
    // the third's.
    for (const int frame : {1, 2, 3, 4, 5, 6, 7, 8, 10, 13}) {
        // The simulator of the last round has to end before its flash file is replaced under it.
        sim.reset();
        writeAll(flash, pattern(kFlashSize, static_cast<unsigned>(frame)));  // not erased
        startSim();
        // The answer must contain the counter, which shows that the simulator knows this command;
        // otherwise the loop could pass without any fault.
        ASSERT_TRUE(sim->control({{"cmd", "bootloader"}, {"nackFrame", frame}}).contains("nacks"));
        const auto result = chipburn({"-w", (dir / "image.bin").string()});
        EXPECT_EQ(result.exitStatus, 0) << "frame " << frame << ": " << result.error;
        const Bytes flashed = readAll(flash);
        ASSERT_EQ(flashed.size(), kFlashSize);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin())) << "frame " << frame;
        // The rest must be erased, so a second pass may not leave old contents behind the image.
        EXPECT_TRUE(std::all_of(flashed.begin() + 600, flashed.end(), [](std::uint8_t b) { return b == 0xFF; }))
            << "frame " << frame;
        // Exactly one refusal: the fault did take place, and the recovery caused no other.
        EXPECT_EQ(sim->control({{"cmd", "status"}})["flash"]["nacks"], 1) << "frame " << frame;
        // These are data frames. The chip may have programmed the cells before it refused, so a
        // plain retry of the chunk is not enough and the tool starts a second pass with an erase.
        if (frame == 7 || frame == 13) {
            EXPECT_NE(result.error.find("was refused after its data went out; the flash is erased and the image "
                                        "written again (pass 2 of 3)"),
                      std::string::npos)
                << result.error;
        }
    }
}

// Through a link, -r writes the file the link names, whether that file exists
// yet or not, and the link stays; a link that leads nowhere writable, or that
// another user planted in a shared sticky directory, is refused before reading.
TEST_F(ChipburnOnSim, AReadOutThroughALinkWritesTheFileItNamesAndKeepsTheLink) {
    const Bytes content = pattern(kFlashSize, 16);
    writeAll(flash, content);
    startSim();
    fs::create_directories(dir / "real");
    writeAll(dir / "real" / "existing.bin", pattern(10, 1));
    // A relative target counts from the directory of the link, not from the one the tool runs in.
    fs::create_symlink("real/existing.bin", dir / "to-existing");
    fs::create_symlink(dir / "real" / "new.bin", dir / "dangling");
    // A link to a link whose final target does not exist yet, so the tool has to follow each step
    // itself.
    fs::create_symlink("dangling", dir / "chain");
    // Here the directory is missing as well, so there is no place where the file could be made.
    fs::create_symlink(dir / "no such directory" / "x.bin", dir / "nowhere");
    const struct {
        const char* link;
        fs::path target;
    } written[] = {
        {"to-existing", dir / "real" / "existing.bin"},
        {"dangling", dir / "real" / "new.bin"},
        {"chain", dir / "real" / "new.bin"},
    };
    for (const auto& c : written) {
        // "dangling" and "chain" lead to the same file, so it is removed to let each of them start
        // without a target. For the first case there is nothing to remove yet.
        fs::remove(dir / "real" / "new.bin");
        const auto result = chipburn({"-r", (dir / c.link).string()});
        EXPECT_EQ(result.exitStatus, 0) << c.link << ": " << result.error;
        EXPECT_TRUE(fs::is_symlink(dir / c.link)) << c.link;
        EXPECT_EQ(readAll(c.target), content) << c.link;
    }

    // The good runs above have moved the counter, so the refusals are measured from this value and
    // not from 0.
    const auto transfers = sim->control({{"cmd", "status"}})["flash"]["transfers"];
    const auto nowhere = chipburn({"-r", (dir / "nowhere").string()});
    EXPECT_EQ(nowhere.exitStatus, 255) << nowhere.error;
    // The failed attempt must not replace the link by a file.
    EXPECT_TRUE(fs::is_symlink(dir / "nowhere"));

    // Giving a link to another user needs root, so this part is skipped for others.
    if (::geteuid() == 0) {
        // As the kernel's protected links: not followed when neither we nor the
        // directory's owner own the link.
        const fs::path shared = dir / "shared";
        fs::create_directories(shared);
        // Open to everyone but with the sticky bit, as /tmp is: anyone could place a link here for
        // a privileged user to write through.
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        fs::create_symlink(dir / "real" / "victim.bin", shared / "planted");
        // lchown changes the link itself; chown would follow it to a file that does not exist.
        // Afterwards the link belongs neither to the user running the tool nor to the owner of the
        // directory.
        ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
        const auto planted = chipburn({"-r", (shared / "planted").string()});
        EXPECT_EQ(planted.exitStatus, 255) << planted.error;
        EXPECT_NE(planted.error.find("of another user in a shared sticky directory"), std::string::npos)
            << planted.error;
        // The target was not created either, so the refusal came before the link was followed.
        EXPECT_FALSE(fs::exists(dir / "real" / "victim.bin"));
    }
    EXPECT_EQ(sim->control({{"cmd", "status"}})["flash"]["transfers"], transfers) << "read before refusing";
}
