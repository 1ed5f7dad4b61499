#include "sealkeeper/CertificateRequest.h"

#include "sealkeeper/HeldDirectory.h"

#include "common/json/Members.h"
#include "services/skeleton/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cctype>
#include <filesystem>
#include <limits>

namespace sealkeeper {

namespace {

using nlohmann::json;

struct DecodeError {
    std::string text;
};

// The member of the object whose key equals `key` regardless of case; the
// last such member wins, as repeated keys do in the decoder we follow.
const json* member(const json& object, std::string_view key) {
    const auto found = veltra::json::membersIgnoringCase(object, key);
    return found.empty() ? nullptr : found.back();
}

void requireObject(const json& value, std::string_view where) {
    if (!value.is_object()) {
        throw DecodeError{"json: cannot decode " + std::string(value.type_name()) + " into " + std::string(where)};
    }
}

std::string text(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || value->is_null()) {
        return {};
    }
    if (!value->is_string()) {
        throw DecodeError{"json: cannot decode " + std::string(value->type_name()) + " into string field " +
                          std::string(key)};
    }
    return value->get<std::string>();
}

unsigned number(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || value->is_null()) {
        return 0;
    }
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw DecodeError{"json: cannot decode " + value->dump() + " into unsigned field " + std::string(key)};
    }
    return value->get<unsigned>();
}

template <class T, class Decode>
std::vector<T> list(const json& object, std::string_view key, Decode decode) {
    std::vector<T> items;
    const json* value = member(object, key);
    if (!value || value->is_null()) {
        return items;
    }
    if (!value->is_array()) {
        throw DecodeError{"json: cannot decode " + std::string(value->type_name()) + " into array field " +
                          std::string(key)};
    }
    for (const json& element : *value) {
        items.push_back(decode(element));
    }
    return items;
}

json objectAt(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || value->is_null()) {
        return json::object();
    }
    requireObject(*value, key);
    return *value;
}

// The longest names made from a template's: its filled copy and signing
// request ("<name>.tmp", "<name>.tmp.csr"), and the temporary file written
// beside the filled copy (".<name>.tmp.XXXXXX").
constexpr std::size_t kTemplateNameMax = NAME_MAX - std::string_view("..tmp.XXXXXX").size();

void checkTemplateName(const std::string& name, std::string_view key) {
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        throw DecodeError{"refused " + std::string(key) + " \"" + name +
                          "\": a plain file name inside the request directory is needed"};
    }
    if (name.size() > kTemplateNameMax) {
        throw DecodeError{"refused " + std::string(key) + ": a name of " + std::to_string(name.size()) +
                          " bytes, at most " + std::to_string(kTemplateNameMax) + " fit"};
    }
}

void checkOutputPath(const std::string& path, std::string_view key) {
    const std::filesystem::path p(path);
    bool plain = p.is_absolute() && p.has_filename() && path.find('\0') == std::string::npos;
    for (const auto& part : p) {
        if (part == ".." || part == ".") {
            plain = false;
        }
    }
    if (!plain) {
        throw DecodeError{"refused " + std::string(key) + " \"" + path + "\": an absolute file path without . or .. is needed"};
    }
    // What the file system cannot hold would fail only when the file is written, and stop all work then.
    if (path.size() >= PATH_MAX) {
        throw DecodeError{"refused " + std::string(key) + ": a path of " + std::to_string(path.size()) +
                          " bytes, the file system takes at most " + std::to_string(PATH_MAX - 1)};
    }
    for (const auto& part : p) {
        if (part.native().size() > NAME_MAX) {
            throw DecodeError{"refused " + std::string(key) + ": a name of " + std::to_string(part.native().size()) +
                              " bytes, the file system takes at most " + std::to_string(NAME_MAX)};
        }
    }
}

void checkAccountName(const std::string& name, std::string_view key) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
    if (!plain || (!name.empty() && name.front() == '-')) {
        throw DecodeError{"refused " + std::string(key) + " \"" + name + "\": not a user or group name"};
    }
}

// Decided when the file is read, so a request that could never be carried
// out is skipped whole and stops nothing else.
void checkMode(unsigned digits, std::string_view key) {
    mode_t mode = 0;
    if (Error err = modeFromDigits(digits, mode)) {
        throw DecodeError{"refused " + std::string(key) + ": " + *err};
    }
}

void checkType(const std::string& type) {
    std::string upper = type;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper != "PEM" && upper != "DER") {
        throw DecodeError{"refused certificate.type \"" + type + "\": pem or der is needed"};
    }
}

PrivateKey decodePrivateKey(const json& object) {
    PrivateKey key{text(object, "file"), text(object, "user"), text(object, "group"), number(object, "mod")};
    checkOutputPath(key.file, "privateKey.file");
    checkMode(key.mod, "privateKey.mod");
    checkAccountName(key.user, "privateKey.user");
    checkAccountName(key.group, "privateKey.group");
    return key;
}

Certificate decodeCertificate(const json& object) {
    Certificate cert{text(object, "file"), text(object, "type"), text(object, "user"), text(object, "group"),
                     number(object, "mod")};
    checkOutputPath(cert.file, "certificate.file");
    checkType(cert.type);
    checkMode(cert.mod, "certificate.mod");
    checkAccountName(cert.user, "certificate.user");
    checkAccountName(cert.group, "certificate.group");
    return cert;
}

Certificates decodeCertificates(const json& object) {
    requireObject(object, "certificates");
    const json files = objectAt(object, "files");
    Certificates entry{{decodePrivateKey(objectAt(files, "privateKey")), decodeCertificate(objectAt(files, "certificate"))},
                       text(object, "csrconfig"),
                       text(object, "csrext")};
    checkTemplateName(entry.csrconfig, "csrconfig");
    checkTemplateName(entry.csrext, "csrext");
    return entry;
}

App decodeApp(const json& object) {
    requireObject(object, "app");
    return App{text(object, "name"), text(object, "restartCommand"),
               list<Certificates>(object, "certificates", decodeCertificates)};
}

}  // namespace

FileType Certificate::GetFileType(Error& error) const {
    std::string upper = type;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    error.reset();
    if (upper == "PEM") {
        return FileType::PEM;
    }
    if (upper == "DER") {
        return FileType::DER;
    }
    skeleton::log::error("CA: unknown file type {}, using default PEM", upper);
    error = "unknown file type, use default PEM";
    return FileType::PEM;
}

Error CertificateRequestFromJSON(std::string_view input, CertificateRequest& request) {
    json document = json::parse(input.begin(), input.end(), nullptr, false);
    if (document.is_discarded()) {
        return errorOf("invalid JSON");
    }
    try {
        if (document.is_null()) {
            request = {};
            return {};
        }
        requireObject(document, "CertificateRequest");
        request.app = list<App>(document, "app", decodeApp);
    } catch (const DecodeError& e) {
        return errorOf(e.text);
    } catch (const json::exception& e) {
        return errorOf(e.what());
    }
    return {};
}

}  // namespace sealkeeper
