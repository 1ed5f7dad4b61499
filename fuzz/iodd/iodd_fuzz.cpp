// Fuzz target for the IODD input surface: the XML reader with the IODD
// content handler, then the decoders over the model a successful parse gives.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linkvane/iodd/ContentHandler.h"
#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/Listings.h"
#include "linkvane/iodd/XmlReader.h"

namespace {
// Keeps the per-input error line out of the log; the fuzzer's own output matters.
class QuietHandler : public Iodd::ContentHandler {
public:
    void error(uint32_t, uint64_t, const std::string&, const std::string&) override {}
};

void exerciseModel(const Iodd::Iodd_t& iodd, const uint8_t* data, size_t size) {
    // Decode the first input bytes as process data and parameter answers, so
    // odd models meet odd data.
    uint8_t bytes[32] = {};
    for (size_t i = 0; i < sizeof bytes && i < size; ++i) {
        bytes[i] = data[i];
    }
    for (const Iodd::ProcessData_t& variant : iodd.processData) {
        try {
            Iodd::decodeProcessData(bytes, sizeof bytes, iodd, variant.conditionValue);
        } catch (const Iodd::IODDException&) {
        }
        Iodd::listProcessDataItems(iodd, variant.conditionValue);
    }
    for (const Iodd::Parameter_t& p : iodd.parameters) {
        try {
            Iodd::decodeParameter(iodd, p.index, p.subindex, bytes, 1 + size % sizeof bytes);
        } catch (const Iodd::IODDException&) {
        }
    }
    Iodd::getConditionInfo(iodd);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuietHandler handler;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Iodd::XmlReader reader = Iodd::XmlReader::forText(text, handler);
    if (reader.parse()) {
        exerciseModel(handler.getIodd(), data, size);
    }
    return 0;
}
