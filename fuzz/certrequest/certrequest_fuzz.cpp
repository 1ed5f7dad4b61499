// Fuzz target for the certificate request files that other applications drop
// into sealkeeper's request directory: the decoder with its refusals, then
// the file-type choice of every certificate a decoded file names.

#include "sealkeeper/CertificateRequest.h"

#include "services/skeleton/Log.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The unknown-type line would drown the fuzzer's own output.
    static const bool quiet = [] {
        skeleton::log::setLevel(7);
        return true;
    }();
    (void)quiet;
    sealkeeper::CertificateRequest request;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!sealkeeper::CertificateRequestFromJSON(text, request)) {
        for (const auto& app : request.app) {
            for (const auto& entry : app.certificates) {
                sealkeeper::Error error;
                entry.files.certificate.GetFileType(error);
            }
        }
    }
    return 0;
}
