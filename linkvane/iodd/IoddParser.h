#pragma once

// One call that runs the XML reader with a fresh ContentHandler and hands
// back the finished model. A failed parse has already logged its one error
// line (the handler's report) when these return nothing.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "linkvane/iodd/Iodd.h"

namespace Iodd {

std::optional<Iodd_t> parseIoddStream(std::FILE* stream);
std::optional<Iodd_t> parseIoddText(std::string_view text);

// An upload's parse: the model, and whether the file's identity numbers fit
// IO-Link's widths (see ContentHandler::identityFitsIoLink).
struct ParsedUpload {
    Iodd_t iodd;
    bool identityFits = false;
};
std::optional<ParsedUpload> parseIoddUpload(std::string_view text);
// Nothing, without a report, when the file cannot be opened.
std::optional<Iodd_t> parseIoddFile(const std::filesystem::path& path);

}  // namespace Iodd
