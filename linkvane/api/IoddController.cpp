#include "linkvane/api/IoddController.h"

#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/api/Dtos.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <variant>

namespace veltra::qevo {

namespace {

// The identifying values of a query. A number too large for its field
// matches no stored IODD.
struct IoddFilter {
    // Wider than the real fields on purpose: a number that is too large stays visible until
    // fitsFields() has looked at it. Zero means not given, so a query with vendorId=0 filters like
    // one without it.
    std::uint64_t vendorId = 0;
    std::uint64_t deviceId = 0;
    std::string revision;

    // Must hold before the ids are cast down. Without it, vendor 65846 would become 65846 - 65536
    // = 310 and select another vendor's IODD.
    bool fitsFields() const {
        return vendorId <= std::numeric_limits<std::uint16_t>::max() &&
               deviceId <= std::numeric_limits<std::uint32_t>::max();
    }
    bool complete() const { return vendorId != 0 && deviceId != 0 && !revision.empty(); }
    // Values not given match everything, so an empty filter selects all entries and one with just
    // a vendor selects all of that vendor's devices.
    bool matches(const Iodd::StoredIodd& entry) const {
        return (vendorId == 0 || vendorId == entry.vendorId) && (deviceId == 0 || deviceId == entry.deviceId) &&
               (revision.empty() || revision == entry.revision);
    }
};

// The filter, or the error code that refuses the query.
std::variant<IoddFilter, std::int32_t> readFilter(const http::Request& request) {
    IoddFilter filter;
    // The first parameter that is refused ends the loop and decides the error code. If a name
    // comes more than once, the later value replaces the earlier one.
    for (const auto& [name, value] : request.query) {
        if (name == "vendorId" || name == "deviceId") {
            // Read like strtoull: blanks and a sign first, digits up to the first other character.
            errno = 0;
            char* end = nullptr;
            unsigned long long number = std::strtoull(value.c_str(), &end, 10);
            // An end pointer still at the start means that no number was found. ERANGE means more
            // than 64 bits, and it can be relied on only because errno was cleared before the
            // call. "12abc" is read as 12; "-1" wraps to the largest 64-bit number without ERANGE
            // and later fails fitsFields().
            if (end == value.c_str() || errno == ERANGE) {
                return 306;
            }
            (name == "vendorId" ? filter.vendorId : filter.deviceId) = number;
        } else if (name == "revision") {
            // An empty revision is refused here, so an empty string in the filter can only mean
            // that none was given.
            if (value != "1.0" && value != "1.1") {
                return 306;
            }
            filter.revision = value;
        } else {
            return 305;
        }
    }
    return filter;
}

}  // namespace

void IoddController::addEndpoints(http::Router& router) {
    router.add("GET", paths::kIodds, "getIoddsWithQueryParams",
               [this](http::Request& request) { return getIoddsWithQueryParams(request); });
    router.add("DELETE", paths::kIodds, "deleteIoddsWithQueryParams",
               [this](http::Request& request) { return deleteIoddsWithQueryParams(request); }, http::kJsonBody);
    router.add("GET", paths::kIoddFile, "getIoddFile", [this](http::Request& request) { return getIoddFile(request); });
    router.add("POST", paths::kIoddFile, "postIoddFile", [this](http::Request& request) { return postIoddFile(request); });
    router.add("POST", paths::kIoddFileMulti, "postIoddMultipart",
               [this](http::Request& request) { return postIoddMultipart(request); }, http::BodyRules{.multipart = true});
}

http::Response IoddController::getIoddsWithQueryParams(const http::Request& request) {
    auto read = readFilter(request);
    // get_if gives null when the variant holds a filter, so this branch runs only for a refused
    // query.
    if (auto* code = std::get_if<std::int32_t>(&read)) {
        return createErrorResponse(*code);
    }
    const auto& filter = std::get<IoddFilter>(read);
    spdlog::info("GET IODDs params: vendorId={} deviceId={} revision={}", filter.vendorId, filter.deviceId,
                 text::forLog(filter.revision));
    std::vector<IoddIdentificationDto> list;
    // A number too large for its field is not an error in a listing: the store isn't asked and the
    // answer is an empty list. Fetching and deleting answer 301 for the same number.
    if (filter.fitsFields()) {
        for (const auto& entry : ioddService->listIodds()) {
            if (!filter.matches(entry)) {
                continue;
            }
            IoddIdentificationDto dto;
            dto.vendorId = entry.vendorId;
            dto.deviceId = entry.deviceId;
            dto.ioLinkRevision = http::enumFromName<IOLinkRevision>(entry.revision);
            list.push_back(std::move(dto));
        }
    }
    return jsonAnswer(list);
}

http::Response IoddController::getIoddFile(const http::Request& request) {
    auto read = readFilter(request);
    if (auto* code = std::get_if<std::int32_t>(&read)) {
        return createErrorResponse(*code);
    }
    const auto& filter = std::get<IoddFilter>(read);
    // One IODD is wanted, so vendor, device and revision must all be present; a partial query gets
    // the same answer as one that finds nothing.
    if (!filter.complete()) {
        return createErrorResponse(301);
    }
    spdlog::info("GET IODD file params: vendorId={} deviceId={} revision={}", filter.vendorId, filter.deviceId,
                 text::forLog(filter.revision));
    if (!filter.fitsFields()) {
        return createErrorResponse(301);
    }
    // The casts lose nothing, because fitsFields() was checked just above.
    auto text = ioddService->getIoddFile(static_cast<std::uint16_t>(filter.vendorId),
                                         static_cast<std::uint32_t>(filter.deviceId), filter.revision);
    if (!text) {
        return createErrorResponse(301);
    }
    return http::Response::withBody(200, *text, "application/xml");
}

http::Response IoddController::deleteIoddsWithQueryParams(const http::Request& request) {
    auto read = readFilter(request);
    if (auto* code = std::get_if<std::int32_t>(&read)) {
        return createErrorResponse(*code);
    }
    const auto& filter = std::get<IoddFilter>(read);
    // Without this check a query with no parameters would go on to the store with zeros and an
    // empty revision.
    if (!filter.complete()) {
        return createErrorResponse(301);
    }
    spdlog::info("DELETE IODDs params: vendorId={} deviceId={} revision={}", filter.vendorId, filter.deviceId,
                 text::forLog(filter.revision));
    // The order of the two conditions matters: the || stops at a number that doesn't fit, so
    // removeIodd never sees a truncated id. False from removeIodd gives 301 as well.
    if (!filter.fitsFields() || !ioddService->removeIodd(static_cast<std::uint16_t>(filter.vendorId),
                                                         static_cast<std::uint32_t>(filter.deviceId),
                                                         filter.revision)) {
        return createErrorResponse(301);
    }
    return http::Response::noContent();
}

http::Response IoddController::upload(const std::string& xmlText) {
    // Two results have answers of their own; any other, including one added to the store later, is
    // reported as 603, invalid XML.
    switch (ioddService->uploadIodd(xmlText)) {
        case Iodd::IoddStore::kUploadStored: return http::Response::noContent();
        case Iodd::IoddStore::kUploadUnsupportedRevision: return createErrorResponse(606);
        default: return createErrorResponse(603);
    }
}

http::Response IoddController::postIoddFile(const http::Request& request) {
    // The whole header value is compared, so a missing header or one with a parameter, such as
    // "application/xml; charset=utf-8", is refused.
    if (request.header("Content-Type") != "application/xml") {
        return createErrorResponse(605);
    }
    if (request.body.empty()) {
        return createErrorResponse(208);
    }
    return upload(request.body);
}

http::Response IoddController::postIoddMultipart(const http::Request& request) {
    auto contentType = request.header("Content-Type");
    // Here only the beginning is compared, because a multipart header goes on with its boundary
    // parameter. Searching with rfind from position 0 tests for a prefix without scanning the
    // rest.
    if (!contentType || contentType->rfind("multipart/form-data", 0) != 0) {
        return createErrorResponse(605);
    }
    // The parts are held in memory (the body size is capped by the server),
    // so concurrent uploads never share a staging file.
    if (request.parts.size() != 1 || request.parts.front().content.empty()) {
        return createErrorResponse(208);
    }
    return upload(request.parts.front().content);
}

}  // namespace veltra::qevo
