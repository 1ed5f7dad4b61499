#pragma once

// The work of the iodd-dump tool, kept in the library so tests drive it
// without starting a process.

#include <cstdint>
#include <optional>
#include <string>

namespace Iodd {

struct DumpRequest {
    std::string file;
    std::optional<std::string> decodeHex;  // process-data input bytes
    uint8_t condition = 0;
};

bool parseDumpArguments(int argc, char** argv, DumpRequest& request, std::string& error);

// The JSON text for the request. False when the file cannot be read or
// parsed (the parser has logged its own line) or the bytes do not
// fit the IODD; `error` then says why when the parser did not.
bool runDump(const DumpRequest& request, std::string& output, std::string& error);

}  // namespace Iodd
