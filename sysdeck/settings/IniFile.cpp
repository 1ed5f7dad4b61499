#include "sysdeck/settings/IniFile.h"

#include "sysdeck/settings/ServiceUtilities.h"

#include <algorithm>
#include <cctype>

namespace veltra::qevo {

namespace {

// Cuts at the first '#' wherever it stands, so "key=a#b" is read as "key=a".
std::string_view withoutComment(std::string_view line) {
    const auto hash = line.find('#');
    return hash == std::string_view::npos ? line : line.substr(0, hash);
}

}  // namespace

IniFile IniFile::parse(std::string_view text) {
    IniFile file;
    Section* current = nullptr;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        const std::string line = trimmed(withoutComment(raw));
        if (line.empty()) {
            continue;
        }
        const std::string number = std::to_string(lineNumber);
        const std::string where = "l" + number + ": ";
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos) {
                throw IniError(where + "ini parsing failed, section not closed");
            }
            if (close == 1) {
                throw IniError(where + "ini parsing failed, section is empty");
            }
            if (close + 1 != line.size()) {
                throw IniError(where + "ini parsing failed, no end of line after section");
            }
            current = &file.sections_[std::string(line.substr(1, close - 1))];
            continue;
        }
        if (current == nullptr) {
            throw IniError(where + "ini parsing failed, field has no section");
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw IniError(where + "ini parsing failed, no '=' found");
        }
        (*current)[trimmed(std::string_view(line).substr(0, equals))] = trimmed(std::string_view(line).substr(equals + 1));
    }
    return file;
}

std::string IniFile::get(const std::string& section, const std::string& key) const {
    const auto s = sections_.find(section);
    if (s == sections_.end()) {
        return {};
    }
    const auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
}

std::optional<bool> IniFile::getBool(const std::string& section, const std::string& key) const {
    std::string value = get(section, key);
    // The unsigned char parameter matters because toupper is undefined for negative values other
    // than EOF.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (value == "TRUE" || value == "YES" || value == "ON" || value == "1") {
        return true;
    }
    if (value == "FALSE" || value == "NO" || value == "OFF" || value == "0") {
        return false;
    }
    return std::nullopt;
}

bool IniFile::hasSection(const std::string& section) const { return sections_.count(section) > 0; }

// Tells a key with an empty value from a missing one, which get cannot.
bool IniFile::hasKey(const std::string& section, const std::string& key) const {
    const auto s = sections_.find(section);
    return s != sections_.end() && s->second.count(key) > 0;
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
    sections_[section][key] = value;
}

// Removing the last key leaves the section in place, so toString still writes its header.
void IniFile::removeKey(const std::string& section, const std::string& key) {
    const auto s = sections_.find(section);
    if (s != sections_.end()) {
        s->second.erase(key);
    }
}

void IniFile::removeSection(const std::string& section) { sections_.erase(section); }

std::string IniFile::toString() const {
    std::string text;
    for (const auto& [name, fields] : sections_) {
        text += "[" + name + "]\n";
        for (const auto& [key, value] : fields) {
            text += key + "=" + value + "\n";
        }
    }
    return text;
}

}  // namespace veltra::qevo
