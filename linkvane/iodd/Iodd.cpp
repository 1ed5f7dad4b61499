#include "linkvane/iodd/Iodd.h"

#include <algorithm>
#include <stdexcept>

namespace Iodd {

namespace {
// For the table's const and non-const lookups alike.
template <typename Entries>
auto lowerBoundOf(Entries& entries, std::string_view id) {
    return std::lower_bound(entries.begin(), entries.end(), id,
                            [](const TextTable::value_type& entry, std::string_view key) { return entry.first < key; });
}
}  // namespace

TextTable::TextTable(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) {
        auto place = lowerBoundOf(entries_, entry.first);
        if (place == entries_.end() || place->first != entry.first) {
            entries_.insert(place, entry);
        }
    }
}

TextTable TextTable::fromSorted(std::vector<value_type> entries) {
    TextTable table;
    table.entries_ = std::move(entries);
    return table;
}

TextTable::const_iterator TextTable::find(std::string_view id) const {
    auto place = lowerBoundOf(entries_, id);
    return place != entries_.end() && place->first == id ? place : end();
}

const std::string& TextTable::at(std::string_view id) const {
    auto found = find(id);
    if (found == end()) {
        throw std::out_of_range("no text with id '" + std::string(id) + "'");
    }
    return found->second;
}

std::string& TextTable::operator[](std::string_view id) {
    auto place = lowerBoundOf(entries_, id);
    if (place == entries_.end() || place->first != id) {
        place = entries_.emplace(place, std::string(id), std::string());
    }
    return place->second;
}

Iodd_t::Iodd_t() : parameters(standardVariableNames()) {}

std::vector<Parameter_t> standardVariableNames() {
    struct Row {
        const char* id;
        uint16_t index;
        uint32_t accessRights;
        uint32_t type;
        uint16_t bitLength;
    };
    // The order is the IO-Link one, not the order of the indices.
    static constexpr Row rows[] = {
        {"V_VendorName", 16, 1, StringT, 512},
        {"V_ProductName", 18, 1, StringT, 512},
        {"V_VendorText", 17, 1, StringT, 512},
        {"V_ProductID", 19, 1, StringT, 512},
        {"V_ProductText", 20, 1, StringT, 512},
        {"V_SerialNumber", 21, 1, StringT, 128},
        {"V_HardwareRevision", 22, 1, StringT, 512},
        {"V_FirmwareRevision", 23, 1, StringT, 512},
        {"V_ApplicationSpecificTag", 24, 3, StringT, 256},
        {"V_FunctionTag", 25, 3, StringT, 512},
        {"V_LocationTag", 26, 3, StringT, 512},
        {"V_ProductURI", 27, 3, StringT, 512},
        {"V_ErrorCount", 32, 1, UIntegerT, 16},
        {"V_DeviceStatus", 36, 1, UIntegerT, 8},
    };
    std::vector<Parameter_t> result;
    result.reserve(std::size(rows));
    for (const Row& row : rows) {
        Parameter_t p;
        p.id = row.id;
        p.accessRights = row.accessRights;
        p.index = row.index;
        p.nameTextId = row.id;
        p.itemNameTextId = row.id;
        p.type = row.type;
        p.bitLength = row.bitLength;
        result.push_back(std::move(p));
    }
    return result;
}

bool isHiddenStandardVariable(const Iodd_t& iodd, std::size_t position) {
    const std::size_t standard = std::min(kStandardVariableCount, iodd.parameters.size());
    if (position >= standard) {
        return false;
    }
    const uint16_t index = iodd.parameters[position].index;
    for (std::size_t i = standard; i < iodd.parameters.size(); ++i) {
        if (iodd.parameters[i].index == index) {
            return true;
        }
    }
    return false;
}

}  // namespace Iodd
