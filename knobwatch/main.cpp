#include "common/text/QuotedText.h"
#include "knobwatch/Config.h"
#include "knobwatch/Daemon.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: knobwatch [--config FILE]\n"
    "The service-button daemon: times the presses of the button read from an input event device and runs\n"
    "the configured actions (five short presses and a confirmation: activate SSH; 10 s: network reset;\n"
    "20 s: factory reset), showing progress and result on four LEDs.\n"
    "  --config FILE   the configuration (default /etc/knobwatch/config.json): {\"event\": {\"node\": DEVICE,\n"
    "                  \"type\": 1, \"code\": KEY}, \"led\": {\"success\", \"failure\", \"ssh\", \"reset\": brightness\n"
    "                  files}, \"actions\": [three {\"enabled\", \"cmd\", \"reboot\"}: SSH, network, factory reset]}\n"
    "Every fault of the file (also one that is no regular file, or larger than 1 MiB) ends it with status 1\n"
    "before the button is watched. SIGTERM, SIGINT or SIGHUP end it with status 0: a running action's whole\n"
    "process group is ended first and the LEDs are switched off. Of an action's output the last 64 KiB are logged.\n";

}  // namespace

// The service-button daemon: everything comes from its configuration file.
int main(int argc, char** argv) {
    std::string configPath = knob::kConfigPath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--config") == 0) {
            if (i + 1 == argc) {
                std::fputs("knobwatch: --config needs a FILE (see knobwatch --help)\n", stderr);
                return 2;
            }
            // Moves past the value, so the loop does not read it as an option: after --config,
            // even --help is a file name. With several --config options the last one counts.
            configPath = argv[++i];
            continue;
        }
        std::fprintf(stderr, "knobwatch: unknown argument %s (see knobwatch --help)\n",
                     veltra::text::quoted(argv[i]).c_str());
        return 2;
    }
    return knob::runKnobwatch(configPath);
}
