// iodd-dump FILE [--decode HEX [--condition N]]
//
// Prints what the gateway reads from an IODD file, as JSON. With --decode it
// prints instead what the given process-data input bytes decode to (names,
// values, units), so a device description can be checked against what a
// device really sends.

#include <cstdio>
#include <iostream>
#include <string>

#include "linkvane/iodd/IoddDump.h"

int main(int argc, char** argv) {
    Iodd::DumpRequest request;
    std::string usageError;
    if (!Iodd::parseDumpArguments(argc, argv, request, usageError)) {
        std::cerr << usageError << "\n"
                  << "usage: iodd-dump FILE [--decode HEX [--condition N]]\n";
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
