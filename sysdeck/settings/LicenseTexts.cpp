/*
 * Lists components that have licence directories, loads their licence files, and renders loaded
 * entries as one HTML page; the manual and short-guide lists are fixed data. Component names pass
 * the same check whether they come from a directory listing or a caller, so every listed name is
 * accepted by getLicenses. File access goes partly through std::filesystem, with paths mapped by
 * SystemRoot first, and partly through the utilities interface. The error_code overloads keep
 * directory failures from throwing: they are logged, and whatever was collected so far is
 * returned.
 */
#include "sysdeck/settings/LicenseTexts.h"

#include "sysdeck/settings/SystemRoot.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace veltra::qevo::licenses {
namespace fs = std::filesystem;

namespace {

// A component name from a request never leaves the licence tree: the pattern
// admits no "/" and no ".", and the empty name (the tree itself) is refused too.
bool acceptable(IServiceUtilities& utilities, const std::string& name) {
    return !name.empty() && utilities.isValidComponentName(name);
}

}  // namespace

// Replaces character by character in a single pass, so the '&' of an inserted entity is not
// escaped again: "<&" becomes "&lt;&amp;". The single quote must be covered because
// getLicensesHtml puts names inside single-quoted attributes.
std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> getComponentsWithLicenseInfo(IServiceUtilities& utilities) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(SystemRoot::path(kLicenseRoot), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        // Kept apart from the iterator's error, so an entry whose type cannot be determined is
        // skipped without ending the listing.
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        const std::string name = it->path().filename().string();
        if (acceptable(utilities, name)) names.push_back(name);
    }
    if (error) spdlog::warn("getComponentsWithLicenseInfo() - {}", error.message());
    return names;
}

std::vector<LicenseEntry> getLicenses(IServiceUtilities& utilities, const std::string& componentName) {
    std::vector<LicenseEntry> entries;
    if (!acceptable(utilities, componentName)) {
        spdlog::warn("getLicenses() - Invalid component name: {}", componentName);
        return entries;
    }
    // One component's licences may be spread over three sibling directories: for "foo" these are
    // "foo", "foo_integration" and "foo_master". A directory that cannot be opened only logs a
    // warning, and the next one is still tried.
    for (const std::string& directory : {componentName, componentName + "_integration", componentName + "_master"}) {
        // This path stays unmapped because readFile below takes it too; SystemRoot::path is
        // applied only for the direct filesystem call.
        const std::string osPath = utilities.joinPath(kLicenseRoot, directory);
        std::error_code error;
        fs::directory_iterator it(SystemRoot::path(osPath), error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code typeError;
            if (!it->is_regular_file(typeError)) continue;
            const std::string fileName = it->path().filename().string();
            LicenseEntry entry;
            if (!utilities.splitNameVersion(fileName, entry.name, entry.version)) {
                spdlog::warn("License file with invalid filename: {}", fileName);
                continue;
            }
            const std::string filePath = utilities.joinPath(osPath, fileName);
            entry.text = utilities.readFile(filePath);
            // An empty text is what readFile gives for a failed read, so a licence file that is
            // really empty is left out as well.
            if (entry.text.empty()) {
                spdlog::warn("Could not read from: {}", filePath);
                continue;
            }
            entries.push_back(std::move(entry));
        }
        if (error) spdlog::warn("getLicenses() - {}", error.message());
    }
    return entries;
}

std::string getLicensesHtml(const std::string& componentName, const std::vector<LicenseEntry>& licenses) {
    const std::string component = escapeHtml(componentName);
    std::string page = fmt::format(
        "<!DOCTYPE html><html><head><title>{} licenses</title><meta charset=\"UTF-8\"></head>\n", component);
    page += fmt::format(
        "<h1>{} licenses</h1><p>This site contains the included software with their corresponding license file(s) "
        "where applicable.<br/></p>\n",
        component);
    page += "<hr/>\n";
    // The first pass builds the index and the second the texts. Both derive the anchor from the
    // same escaped name, which the links need to find their headings.
    for (const LicenseEntry& entry : licenses) {
        const std::string name = escapeHtml(entry.name);
        page += fmt::format("<a href='#{}'>{} - {}</a><br/>\n", name, name, escapeHtml(entry.version));
    }
    page += "<hr/>\n";
    for (const LicenseEntry& entry : licenses) {
        const std::string name = escapeHtml(entry.name);
        page += fmt::format("<h2 id='{}'>{}</h2>\n", name, name);
        page += fmt::format("<b>Version: </b>{}<br/>\n", escapeHtml(entry.version));
        page += fmt::format("<pre><code>{}</code></pre>\n", escapeHtml(entry.text));
        page += "<hr/>\n";
    }
    page += "</body></html>\n";
    return page;
}

std::vector<DocumentEntry> getManuals() {
    // The braces fill DocumentEntry by position: languages, path, title. Reordering the struct's
    // members would break these lists.
    return {{{"de"}, "/documents/manual_de.pdf", "Handbuch"}, {{"en"}, "/documents/manual_en.pdf", "Manual"}};
}

std::vector<DocumentEntry> getShortGuides() {
    return {{{"de"}, "/documents/short_guide_de.pdf", "Kurzanleitung"},
            {{"en"}, "/documents/short_guide_en.pdf", "Quick Start Guide"}};
}

}  // namespace veltra::qevo::licenses
