#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltra::qevo {

class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The INI files of systemd-networkd and timesyncd as the back-ends read and
// write them: "[Section]" headers, "key=value" fields, "#" starts a comment,
// keys and values are trimmed, a key given twice keeps its last value, and a
// key that is missing reads as an empty value. Writing puts sections and keys
// in ascending byte order, one line each, without blank lines or comments.
class IniFile {
public:
    using Section = std::map<std::string, std::string>;

    // Throws IniError for a section header that is not closed, an empty
    // section name, text after a section header, a field before the first
    // section, or a line without "=".
    static IniFile parse(std::string_view text);

    std::string get(const std::string& section, const std::string& key) const;
    // TRUE/YES/ON/1 and FALSE/NO/OFF/0 in any case; anything else (also a
    // missing key) has no value.
    std::optional<bool> getBool(const std::string& section, const std::string& key) const;
    bool hasSection(const std::string& section) const;
    bool hasKey(const std::string& section, const std::string& key) const;

    void set(const std::string& section, const std::string& key, const std::string& value);
    void removeKey(const std::string& section, const std::string& key);
    void removeSection(const std::string& section);

    std::string toString() const;

    const std::map<std::string, Section>& sections() const { return sections_; }

private:
    std::map<std::string, Section> sections_;
};

}  // namespace veltra::qevo
