/*
 * Builds and searches the id-ordered text table of a device model and supplies the standard
 * variables a new model begins with. Texts are appended in any order, as offsets into one
 * character buffer; keepOnePerId then sorts the small keys made by keysById and keeps one entry
 * per id, and only after that can find and at search by halving. The standard variables sit at the
 * front of the parameter list, and isHiddenStandardVariable relies on that to tell them from the
 * device's own.
 */
#include "linkvane/iodd/Iodd.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Iodd {

TextTable::TextTable(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) {
        append(entry.first, entry.second);
    }
    // The positions arrive in ascending order, so front() is the text listed first: {"a", "x"},
    // {"a", "y"} keeps "x".
    keepOnePerId([](std::span<const uint32_t> positions) { return positions.front(); });
}

void TextTable::append(std::string_view id, std::string_view text) {
    // The entries hold 32-bit offsets: a table beyond them is refused, never wrapped.
    if (chars_.size() + id.size() + text.size() > UINT32_MAX || entries_.size() >= UINT32_MAX) {
        throw std::length_error("too many texts");
    }
    // The entry stores offsets, not pointers, because a later append may move the buffer.
    const auto idOffset = static_cast<uint32_t>(chars_.size());
    chars_.append(id);
    const auto textOffset = static_cast<uint32_t>(chars_.size());
    chars_.append(text);
    entries_.push_back({idOffset, static_cast<uint32_t>(id.size()), textOffset, static_cast<uint32_t>(text.size())});
}

namespace {
// Packs the first eight bytes so that comparing two numbers gives the same order as comparing the
// bytes; missing bytes count as zero. "AB" gives 0x4142000000000000.
uint64_t bigEndianPrefix(std::string_view bytes) {
    unsigned char eight[8] = {};
    if (!bytes.empty()) {  // an empty view may carry no pointer at all
        std::memcpy(eight, bytes.data(), std::min<std::size_t>(8, bytes.size()));
    }
    uint64_t value = 0;
    for (unsigned char byte : eight) {
        value = (value << 8) | byte;
    }
    return value;
}

std::string_view beyondPrefix(std::string_view id) { return id.substr(std::min<std::size_t>(16, id.size())); }
}  // namespace

// Bytes 1 to 8 decide first, then bytes 9 to 16; the buffer is read only when both numbers are
// equal and at least one id is longer. An id of exactly 16 bytes then has an empty rest and comes
// before a longer id that starts with it.
int TextTable::compareIds(const SortKey& a, const SortKey& b) const {
    if (a.head != b.head) {
        return a.head < b.head ? -1 : 1;
    }
    if (a.next != b.next) {
        return a.next < b.next ? -1 : 1;
    }
    if (a.longId || b.longId) {
        return beyondPrefix(idOf(entries_[a.position])).compare(beyondPrefix(idOf(entries_[b.position])));
    }
    return 0;
}

std::vector<TextTable::SortKey> TextTable::keysById() const {
    std::vector<SortKey> keys(entries_.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view id = idOf(entries_[i]);
        keys[i] = {bigEndianPrefix(id), bigEndianPrefix(id.size() > 8 ? id.substr(8) : std::string_view()),
                   static_cast<uint32_t>(i), id.size() > 16};
    }
    std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
        const int byId = compareIds(a, b);
        // std::sort may reorder equal elements, so the position breaks the tie; keepOnePerId needs
        // it to hand out ascending positions.
        return byId != 0 ? byId < 0 : a.position < b.position;
    });
    return keys;
}

TextTable::value_type TextTable::entryAt(std::size_t position) const {
    const Entry& entry = entries_[position];
    return {idOf(entry), std::string_view(chars_.data() + entry.textOffset, entry.textLength)};
}

TextTable::const_iterator TextTable::find(std::string_view id) const {
    auto place = std::lower_bound(entries_.begin(), entries_.end(), id,
                                  [this](const Entry& entry, std::string_view key) { return idOf(entry) < key; });
    // lower_bound stops at the first id that is not smaller, which may be a greater one, hence the
    // second test.
    if (place == entries_.end() || idOf(*place) != id) {
        return end();
    }
    return {this, static_cast<std::size_t>(place - entries_.begin())};
}

// The returned view points into the table's buffer, so it must not outlive the table or a later
// append.
std::string_view TextTable::at(std::string_view id) const {
    auto found = find(id);
    if (found == end()) {
        throw std::out_of_range("no text with id '" + std::string(id) + "'");
    }
    return found->second;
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
    // The number of rows has to equal kStandardVariableCount, which marks where the device's own
    // parameters begin.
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
    // For position 0 (index 16) the answer is true as soon as one entry from position 14 on also
    // has index 16.
    for (std::size_t i = standard; i < iodd.parameters.size(); ++i) {
        if (iodd.parameters[i].index == index) {
            return true;
        }
    }
    return false;
}

}  // namespace Iodd
