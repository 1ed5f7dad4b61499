/*
 * Runs the XML reader over a stream, a text or a file and returns the model its handler collected,
 * or nothing when parsing fails. Each entry point creates its own handler, so no state passes from
 * one parse to the next.
 */
#include "linkvane/iodd/IoddParser.h"

#include <memory>

#include "linkvane/iodd/ContentHandler.h"
#include "linkvane/iodd/XmlReader.h"

namespace Iodd {

namespace {
std::optional<Iodd_t> run(XmlReader reader, ContentHandler& handler) {
    if (!reader.parse()) {
        return std::nullopt;
    }
    return handler.takeIodd();
}
}  // namespace

std::optional<Iodd_t> parseIoddStream(std::FILE* stream) {
    ContentHandler handler;
    return run(XmlReader::forStream(stream, handler), handler);
}

std::optional<Iodd_t> parseIoddText(std::string_view text) {
    ContentHandler handler;
    return run(XmlReader::forText(text, handler), handler);
}

std::optional<ParsedUpload> parseIoddUpload(std::string_view text) {
    ContentHandler handler;
    // The handler lives in this function and not in run, because it is asked about the identity
    // numbers after the model has been taken.
    std::optional<Iodd_t> iodd = run(XmlReader::forText(text, handler), handler);
    if (!iodd) {
        return std::nullopt;
    }
    return ParsedUpload{std::move(*iodd), handler.identityFitsIoLink()};
}

std::optional<Iodd_t> parseIoddFile(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return std::nullopt;
    }
    return parseIoddStream(file.get());
}

}  // namespace Iodd
