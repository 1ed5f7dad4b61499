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
#include <cstdlib>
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

constexpr const char* kUsage =
    "usage: bench_iodd_xmllint_compare [--rounds N]   timed comparison (30 rounds unless N)\n"
    "       bench_iodd_xmllint_compare --once SIDE     one parse (for callgrind); SIDE is reader,\n"
    "                                                  empty, xmllint or none\n";

int main(int argc, char** argv) {
    // The help, and a wrong line, before the 1 MB document is made.
    const bool once = argc == 3 && std::strcmp(argv[1], "--once") == 0;
    const bool rounded = argc == 3 && std::strcmp(argv[1], "--rounds") == 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc != 1 && !once && !rounded) {
        std::fprintf(stderr, "bench_iodd_xmllint_compare: unknown arguments (--help shows the usage)\n");
        return 2;
    }
    if (rounded) {
        char* end = nullptr;
        const long n = std::strtol(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0' || n < 1 || n > 1000000) {
            std::fprintf(stderr, "bench_iodd_xmllint_compare: --rounds %s is not a number 1-1000000\n", argv[2]);
            return 2;
        }
    }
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
        rounds = std::atoi(argv[2]);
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
