/*
 * Registers the read-only endpoints that describe the service: API versions, documentation, device
 * capabilities and component licenses. The first three answer fixed data built in their handlers,
 * whereas the license handlers ask the settings service on each request. Answers are filled into
 * the small DTO structs below, whose fields() function hands each member with its JSON name to a
 * visitor, and go out through jsonAnswer; the HTML license page is the exception.
 */
#include "sysdeck/api/InfoEndpoints.h"

#include "common/http/Json.h"
#include "sysdeck/api/ControllerSupport.h"
#include "sysdeck/api/ErrorTable.h"
#include "sysdeck/api/Routes.h"

namespace veltra::qevo {
namespace {

struct ApiDto {
    static constexpr std::string_view typeName = "ApiDto";
    // The structs are filled by position, so the declaration order matters: swapping two members
    // of the same type would still compile but put values under the wrong names.
    http::Nullable<std::string> apiId, protocol, version, description;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        // The text is the name used in the JSON, independent of the member's own name, so changing
        // it changes what clients see.
        visit("apiId", self.apiId);
        visit("protocol", self.protocol);
        visit("version", self.version);
        visit("description", self.description);
    }
};

struct DocumentsConfigDto {
    static constexpr std::string_view typeName = "DocumentsConfigDto";
    http::Nullable<std::string> category, url, title;
    // Nullable around the list keeps "not given" apart from "given but empty"; the documents
    // endpoint uses the former.
    http::Nullable<http::List<std::string>> languages;
    http::Nullable<std::string> origin;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("category", self.category);
        visit("url", self.url);
        visit("title", self.title);
        visit("languages", self.languages);
        visit("origin", self.origin);
    }
};

struct CapCountsDto {
    static constexpr std::string_view typeName = "CapCountsDto";
    http::Nullable<std::int32_t> iolink, rfid;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("iolink", self.iolink);
        visit("rfid", self.rfid);
    }
};

struct CapPortsDto {
    static constexpr std::string_view typeName = "CapPortsDto";
    http::Nullable<CapCountsDto> ports;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ports", self.ports);
    }
};

struct LicenseInfoComponentsDto {
    static constexpr std::string_view typeName = "LicenseInfoComponentsDto";
    http::Nullable<http::List<std::string>> components;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("components", self.components);
    }
};

struct LicenseInfoEntryDto {
    static constexpr std::string_view typeName = "LicenseInfoEntryDto";
    // Unlike in the other DTOs, these names use underscores, in the members and in the JSON alike.
    http::Nullable<std::string> license_name, license_version, license_text;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("license_name", self.license_name);
        visit("license_version", self.license_version);
        visit("license_text", self.license_text);
    }
};

struct LicensesInfoDto {
    static constexpr std::string_view typeName = "LicensesInfoDto";
    http::Nullable<http::List<LicenseInfoEntryDto>> licenses;
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("licenses", self.licenses);
    }
};

// Both codes have rows in ErrorTable.cpp: 1301 answers with status 404 and 1306 with 400.
constexpr std::int32_t kNotFound = 1301;
constexpr std::int32_t kQueryValueInvalid = 1306;

}  // namespace

void addDiscoveryEndpoints(http::Router& router) {
    router.add("GET", routes::kApis, "getApis", [](http::Request&) {
        // A list even for a single entry, so another API version can be added without changing the
        // shape of the answer.
        http::List<ApiDto> list;
        list.push_back(ApiDto{"veltraRestApiV2", "REST", "2.0.1",
                              "Current version of the REST API (containing breaking changes compared to version 1)"});
        return jsonAnswer(list);
    });
    router.add("GET", routes::kDocuments, "getDocuments", [](http::Request&) {
        http::List<DocumentsConfigDto> list;
        list.push_back(DocumentsConfigDto{"MANUAL", kDocumentationUrl, "QEVO User Documentation", std::nullopt, "ONLINE"});
        return jsonAnswer(list);
    });
    // By position this reads as iolink 4 and rfid 0, nested under "ports".
    router.add("GET", routes::kCapabilities, "getCapabilities",
               [](http::Request&) { return jsonAnswer(CapPortsDto{CapCountsDto{4, 0}}); });
}

void addLicenseEndpoints(http::Router& router, std::shared_ptr<ISettingsService> settings) {
    // The handler holds its own shared_ptr copy, so the settings service lives at least as long as
    // the handler, whatever the caller does with its pointer.
    router.add("GET", routes::kLicenseList, "getComponentsWithLicenseInfo", [settings](http::Request&) {
        // Starts with an empty list instead of null: the arrow access in the loop needs a value,
        // and having no components gives an empty list.
        LicenseInfoComponentsDto dto{http::List<std::string>{}};
        for (auto& name : settings->getComponentsWithLicenseInfo()) dto.components->push_back(std::move(name));
        return jsonAnswer(dto);
    });
    router.add("GET", routes::kLicenseOfComponent, "getLicenseInfo",
               withPathAndQuery("componentName", [settings](const std::string& component,
                                                           const std::multimap<std::string, std::string>& query) {
                   // The query is a multimap; if "format" is given more than once, only the one
                   // entry that find() returns counts.
                   const auto format = query.find("format");
                   const bool html = format != query.end() && format->second == "html";
                   // Without a format, or with "json", the answer is JSON. The comparison is
                   // exact, so "HTML" is refused with 1306, and that happens before the component
                   // is looked up: a bad format on an unknown component gives 400, not 404.
                   if (format != query.end() && !html && format->second != "json") {
                       return createErrorResponse(kQueryValueInvalid);
                   }
                   const std::vector<LicenseEntry> entries = settings->getLicenses(component);
                   // No entries is taken as an unknown component. The check stands before the
                   // format split, so HTML and JSON requests get the same 1301 answer.
                   if (entries.empty()) return createErrorResponse(kNotFound);
                   if (html) {
                       // Sent as plain bytes, without a declared media type.
                       return http::Response::withBody(200, settings->getLicensesHtml(component, entries), "");
                   }
                   // Holds an empty list from the start, as the loop pushes through the Nullable.
                   LicensesInfoDto dto{http::List<LicenseInfoEntryDto>{}};
                   for (const LicenseEntry& entry : entries) {
                       dto.licenses->push_back(LicenseInfoEntryDto{entry.name, entry.version, entry.text});
                   }
                   return jsonAnswer(dto);
               }));
}

}  // namespace veltra::qevo
