// The IODD reader beside libxml2's streaming reader (what `xmllint --stream
// --noout` runs) on the same generated 1 MB IODD, both in this process and
// timed the same way: rounds interleaved, the fastest of each side counts.
// The reader is also run with a handler that does nothing, to show what the
// IODD handler itself costs.
//
//   bench_iodd_xmllint_compare [--rounds N]        timed comparison
//   bench_iodd_xmllint_compare --once SIDE         one parse (for callgrind),
//       SIDE is "reader" (reader and IODD handler), "empty" (reader, empty
//       handler), "xmllint" (libxml2's streaming reader) or "none" (only
//       the document is generated: the base to subtract)
#include "bench/iodd/GeneratedIodd.h"
#include "linkvane/iodd/IoddParser.h"
#include "linkvane/iodd/XmlReader.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kOneMegabyte = 1024 * 1024;

bool parseWithReader(const std::string& text) { return Iodd::parseIoddText(text).has_value(); }

bool parseWithEmptyHandler(const std::string& text) {
    Iodd::DefaultHandler handler;
    return Iodd::XmlReader::forText(text, handler).parse();
}

// The loop of `xmllint --stream --noout`: read every node, look at none.
bool parseWithXmllint(const std::string& text) {
    xmlTextReaderPtr reader =
        xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
    if (reader == nullptr) {
        return false;
    }
    int status = 0;
    while ((status = xmlTextReaderRead(reader)) == 1) {
    }
    xmlFreeTextReader(reader);
    return status == 0;
}

using Parse = bool (*)(const std::string&);

double secondsFor(Parse parse, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    if (!parse(text)) {
        std::fprintf(stderr, "parse failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string text = benchiodd::generateIodd(kOneMegabyte);
    xmlInitParser();
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
        const std::string side = argv[2];
        Parse parse = side == "reader" ? parseWithReader
                      : side == "empty" ? parseWithEmptyHandler
                      : side == "xmllint" ? parseWithXmllint
                      : side == "none"    ? static_cast<Parse>([](const std::string&) { return true; })
                                          : nullptr;
        if (parse == nullptr) {
            std::fprintf(stderr, "unknown side %s\n", side.c_str());
            return 2;
        }
        return parse(text) ? 0 : 1;
    }
    int rounds = 30;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
    }
    struct Side {
        const char* name;
        Parse parse;
        double best = 1e9;
    } sides[] = {{"IODD reader + handler", parseWithReader},
                 {"IODD reader, empty handler", parseWithEmptyHandler},
                 {"libxml2 stream (xmllint --stream)", parseWithXmllint}};
    for (auto& side : sides) {
        secondsFor(side.parse, text);  // warm up
    }
    for (int round = 0; round < rounds; ++round) {
        for (auto& side : sides) {
            side.best = std::min(side.best, secondsFor(side.parse, text));
        }
    }
    std::printf("file: %zu bytes, fastest of %d interleaved rounds per side\n", text.size(), rounds);
    for (const auto& side : sides) {
        std::printf("%-34s %8.1f MB/s  (%.3f ms)\n", side.name, static_cast<double>(text.size()) / side.best / 1e6,
                    side.best * 1e3);
    }
    std::printf("ratio (reader + handler / xmllint): %.2f\n", sides[2].best / sides[0].best);
    std::printf("ratio (empty handler / xmllint):    %.2f\n", sides[2].best / sides[1].best);
    xmlCleanupParser();
    return 0;
}
