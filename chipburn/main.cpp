// chipburn: reads or rewrites the IO-Link master co-processor's flash through
// its SPI bootloader, or tells whether linkvane holds the co-processor's lines.

#include "chipburn/Flashing.h"
#include "chipburn/Spi.h"
#include "chipburn/Stm32Bootloader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// std::puts ends each entry with a newline, so the entries that begin with "\n" print a blank line
// before their heading.
void printHelp() {
    const char* lines[] = {
        "-- Chipburn --",
        "-r <filename>: Reads the whole memory to the given file.",
        "-w <filename>: Writes the given file to memory. The whole memory will be deleted first!",
        "-c: Checks whether the co-processor's GPIO lines are in use (by linkvane).",
        "-h: Shows this help.",
        "Only the first option counts.",
        "\nReturn Codes:",
        "-  0: Everything went smooth.",
        "- -1: Invalid parameters, or a file that cannot be read or written (seen as 255).",
        "- 10: Write flash failed because of corrupt memory.",
        "- 20: Write flash failed because of invalid memory length.",
        "- 30: GPIO busy",
        "- 40: Read flash failed; the output file is left as it was.",
        "- 50: The co-processor cannot be reached (no GPIO chip or SPI device; for the simulator, see IOL_COPROCESSOR_SIM).",
        "\nDebugging:",
        "Set environment variables to 1 to enable.",
        "- DEBUGMODE: General Debug messages of the process.",
        "- SPI_DEBUGMODE: Output transferred bytes over SPI.",
    };
    for (const char* line : lines) std::puts(line);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the presence of the variable is tested, not its value, and the same goes for DEBUGMODE.
    const bool spiDebug = std::getenv("SPI_DEBUGMODE") != nullptr;
    const bool debug = std::getenv("DEBUGMODE") != nullptr;

    // Only the first option counts.
    const int option = ::getopt(argc, argv, "hcr:w:");
    // getopt gives -1 for no option or a plain word, and '?' for an unknown letter or a missing
    // file name. All of these end here, before any hardware object exists.
    if (option != 'h' && option != 'c' && option != 'r' && option != 'w') {
        return chipburn::kInvalidParameters;
    }
    if (option == 'h') {
        printHelp();
        return chipburn::kOk;
    }

    chipburn::Hal hal(hw::makeCoprocessorHardware(chipburn::chipburnSpiSettings()), spiDebug);
    if (option == 'c') {
        std::puts("-- Checking if GPIO is busy");
        // Flushed so that this line comes out ahead of anything the hardware calls print to
        // stderr, even when stdout is a buffered pipe.
        std::fflush(stdout);
        if (!hal.HAL_GPIO_Init()) return chipburn::kNoCoprocessor;
        if (hal.HAL_CHECK_GPIO_USED()) {
            std::puts("Device is busy!");
            return chipburn::kGpioBusy;
        }
        std::puts("Device is unused!");
        return chipburn::kOk;
    }

    // optarg is set here: the colons in "hcr:w:" make the file name mandatory, and a missing one
    // has already ended as '?'.
    const std::string file = optarg;
    std::printf(option == 'r' ? "-- Reading Firmware to %s: --\n" : "-- Writing Firmware with file: %s --\n",
                file.c_str());
    std::fflush(stdout);
    // The files first: a wrong name must not stop the co-processor's firmware.
    std::vector<std::uint8_t> image;
    // A read-out only checks the output path and leaves image empty; a write fills image before
    // the chip is reset or erased.
    if (const int status = option == 'r' ? chipburn::checkOutput(file) : chipburn::loadImage(file, image);
        status != chipburn::kOk) {
        return status;
    }
    if (!hal.HAL_GPIO_Init()) return chipburn::kNoCoprocessor;
    hal.HAL_GPIO_Setup();
    // Unlike HAL_GPIO_Init, which returns true on success, this call reports success as 0.
    if (hal.HAL_SPI_Init() != 0) return chipburn::kNoCoprocessor;
    // The bootloader keeps a reference to hal, so hal has to be declared first and destroyed last.
    chipburn::Stm32Bootloader bootloader(hal);
    chipburn::FlashTool tool(hal, bootloader, debug);
    // No status is taken here; a bootloader that stays silent shows up in the status of the read
    // or write below.
    tool.InitBootloader();
    return option == 'r' ? tool.ReadMemory(chipburn::kReadOutLength, file) : tool.UpdateFirmware(image);
}
