// iodd-dump FILE [--decode HEX [--condition N]]
//
// Prints what the gateway reads from an IODD file, as JSON. With --decode it
// prints instead what the given process-data input bytes decode to (names,
// values, units), so a device description can be checked against what a
// device really sends.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "linkvane/iodd/IoddDump.h"

namespace {

// The parser's log lines, on stderr so that stdout holds only the JSON: an
// error as it stands (it names its line and element), a warning after "Warning: ".
class ParserLinesOnStderr final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view text(message.payload.data(), message.payload.size());
        std::cerr << (message.level == spdlog::level::warn ? "Warning: " : "") << text << "\n";
    }
    void flush_() override { std::cerr.flush(); }
};

constexpr const char* kUsage = "usage: iodd-dump FILE [--decode HEX [--condition N]]\n";

constexpr const char* kHelp =
    "Prints what the gateway reads from the IODD file FILE (an IO-Link device description, XML), as JSON.\n"
    "  --decode HEX     print instead what these process-data input bytes decode to (names, values, units)\n"
    "  --condition N    the condition value (0-255) that selects the process-data variant (default 0)\n";

}  // namespace

int main(int argc, char** argv) {
    auto logger = std::make_shared<spdlog::logger>("iodd-dump", std::make_shared<ParserLinesOnStderr>());
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(std::move(logger));
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << kUsage << kHelp;
            return 0;
        }
    }
    Iodd::DumpRequest request;
    std::string usageError;
    if (!Iodd::parseDumpArguments(argc, argv, request, usageError)) {
        std::cerr << usageError << "\n" << kUsage;
        return 2;
    }
    std::string output;
    std::string error;
    if (!Iodd::runDump(request, output, error)) {
        if (!error.empty()) {
            std::cerr << error << "\n";
        }
        return 1;
    }
    std::cout << output << "\n";
    return 0;
}
