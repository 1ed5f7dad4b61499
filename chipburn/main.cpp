// chipburn: reads or rewrites the IO-Link master co-processor's flash through
// its SPI bootloader, or tells whether linkvane holds the co-processor's lines.

#include "chipburn/Flashing.h"
#include "chipburn/Spi.h"
#include "chipburn/Stm32Bootloader.h"
#include "common/text/QuotedText.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The stream is the caller's choice: stdout when help was asked for, stderr when it is shown
// because arguments are missing.
void printHelp(std::FILE* to) {
    const char* lines[] = {
        "-- Chipburn --",
        "-r <filename>: Reads the whole memory to the given file.",
        "-w <filename>: Writes the given file to memory. The whole memory will be deleted first!",
        "-c: Checks whether the co-processor's GPIO lines are in use (by linkvane).",
        "-h, --help: Shows this help.",
        "One option at a time. -r reads the flash twice and writes the file only when both reads agree; through a",
        "link it writes the file the link names (also one that does not exist yet), and the link stays.",
        "\nReturn Codes:",
        "-  0: Everything went smooth.",
        "- -1: Invalid parameters, or a file that cannot be read or written (seen as 255).",
        "- 10: Write flash failed because of corrupt memory.",
        "- 20: Write flash failed because of invalid memory length (an empty image, or one larger than the flash).",
        "- 30: GPIO busy (another program, such as linkvane, holds the lines; nothing was sent).",
        "- 40: Read flash failed, or its two reads differ; the output file is left as it was.",
        "- 50: The co-processor cannot be reached (no GPIO chip or SPI device, or its bootloader never answers; for the "
        "simulator, see IOL_COPROCESSOR_SIM).",
        "\nDebugging:",
        "Set environment variables to 1 to enable.",
        "- DEBUGMODE: General Debug messages of the process.",
        "- SPI_DEBUGMODE: Output transferred bytes over SPI.",
    };
    for (const char* line : lines) {
        std::fputs(line, to);
        std::fputc('\n', to);
    }
}

// Prints one line and hands back the status, so that main can end with "return refuse(...)".
int refuse(const std::string& why) {
    std::fprintf(stderr, "chipburn: %s (see chipburn --help)\n", why.c_str());
    return chipburn::kInvalidParameters;
}

}  // namespace

int main(int argc, char** argv) {
    // The presence of the variable counts, not its value: an empty one switches the output on as
    // well.
    const bool spiDebug = std::getenv("SPI_DEBUGMODE") != nullptr;
    const bool debug = std::getenv("DEBUGMODE") != nullptr;

    if (argc < 2) {
        printHelp(stderr);
        return chipburn::kInvalidParameters;
    }
    // Searched for on the whole command line before anything is parsed, so "-r out --help" shows
    // the help instead of a complaint about a third argument.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            printHelp(stdout);
            return chipburn::kOk;
        }
    }
    // One option, and its file: anything after it would be ignored, and a second
    // option is a wish the tool would not fulfil.
    ::opterr = 0;
    // The "+" stops at the first argument that is not an option instead of reordering them, and
    // the ":" after it reports a missing file as ':' rather than '?'. With opterr at 0, getopt
    // prints nothing itself and the messages below are the ones seen.
    const int option = ::getopt(argc, argv, "+:hcr:w:");
    // The first argument is no option at all, such as a bare file name; argv[1] exists because
    // argc is at least 2 here.
    if (option == -1) {
        return refuse("unexpected argument " + veltra::text::quoted(argv[1]) + "; the first argument is one of -c, -r FILE, -w FILE");
    }
    if (option == ':') {
        return refuse(std::string("-") + static_cast<char>(::optopt) + " needs a FILE");
    }
    if (option == '?') {
        return refuse("unknown option " + veltra::text::quoted(std::string("-") + static_cast<char>(::optopt)));
    }
    // Also catches joined options: after "-cw", optind still points at that same argument, so it
    // is refused instead of running as -c.
    if (::optind < argc) {
        return refuse("unexpected argument " + veltra::text::quoted(argv[::optind]) + " after -" + static_cast<char>(option) +
                      "; one option at a time");
    }
    // optarg is null for -c, and a std::string must not be built from null.
    const std::string file = option == 'c' ? "" : optarg;
    // Has to come before the next check, since front() needs a name that is not empty.
    if (option != 'c' && file.empty()) {
        return refuse(std::string("-") + static_cast<char>(option) + " needs a FILE, not an empty name");
    }
    // For "-r -w", getopt takes "-w" as the file name, so a forgotten file would otherwise become
    // a file called "-w".
    if (option != 'c' && file.front() == '-') {
        return refuse(veltra::text::quoted(file) + " after -" + static_cast<char>(option) + " looks like an option; write ./" + file +
                      " for a file of that name");
    }

    chipburn::CoprocessorAccess coprocessor(hw::makeCoprocessorHardware(chipburn::chipburnSpiSettings()), spiDebug);
    if (option == 'c') {
        std::puts("-- Checking if GPIO is busy");
        // Flushed so that the heading stands before any error text when the output goes to a file
        // or pipe.
        std::fflush(stdout);
        if (!coprocessor.HAL_GPIO_Init()) return chipburn::kNoCoprocessor;
        // Asks about the lines without requesting or setting them, so a check does not disturb a
        // running program.
        if (coprocessor.HAL_CHECK_GPIO_USED()) {
            std::puts("Device is busy!");
            return chipburn::kGpioBusy;
        }
        std::puts("Device is unused!");
        return chipburn::kOk;
    }

    std::printf(option == 'r' ? "-- Reading Firmware to %s: --\n" : "-- Writing Firmware with file: %s --\n",
                file.c_str());
    std::fflush(stdout);
    // The files first: a wrong name must not stop the co-processor's firmware.
    std::vector<std::uint8_t> image;
    chipburn::OutputFile output;
    // One of the two is filled: the output for -r, the image for -w.
    if (const int status = option == 'r' ? chipburn::prepareOutput(file, output) : chipburn::loadImage(file, image);
        status != chipburn::kOk) {
        return status;
    }
    // The lines come before the SPI device: when another program holds them, the tool ends here
    // and no byte has been sent.
    if (const int status = chipburn::takeCoprocessor(coprocessor); status != chipburn::kOk) {
        return status;
    }
    if (coprocessor.HAL_SPI_Init() != 0) return chipburn::kNoCoprocessor;
    // The same object serves twice: as the bus under the bootloader, and for the tool as the lines
    // too. It is declared first, so it outlives both users.
    chipburn::Stm32Bootloader bootloader(coprocessor);
    chipburn::FlashTool tool(coprocessor, bootloader, debug);
    // A bootloader that does not answer ends the run here, before an erase, and with a status of
    // its own.
    if (!tool.startBootloader()) return chipburn::kNoCoprocessor;
    // Whatever the tool returns is the exit status; -1 is seen as 255 by the shell.
    return option == 'r' ? tool.ReadMemory(chipburn::kReadOutLength, output) : tool.UpdateFirmware(image);
}
