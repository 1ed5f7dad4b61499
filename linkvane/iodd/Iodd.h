#pragma once

// In-memory model of a parsed IODD (IO-Link device description). Plain data:
// the content handler fills one Iodd_t, the store copies it into a shared,
// immutable object, and decoding, gatherers and REST only read it afterwards.

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Iodd {

// The failure type of the whole IODD module; carries a fixed English message.
class IODDException : public std::logic_error {
public:
    explicit IODDException(const std::string& message) : std::logic_error(message) {}
};

// IO-Link simple types; the names are the IODD "xsi:type" values.
enum IoddSimpleType_t : uint32_t {
    None = 0,
    BooleanT = 1,
    UIntegerT = 2,
    IntegerT = 3,
    Float32T = 4,
    StringT = 5,
    OctetStringT = 6,
    TimeT = 7,
    TimeSpanT = 8,
};

// One flattened process-data item. bitOffset counts from the first (most
// significant) bit of the process-data bytes, unlike the IODD, which counts
// from the last bit.
struct ProcessDataItem_t {
    std::string name;      // "Name" text id; array elements get "[i]" appended
    uint32_t type = 0;     // IoddSimpleType_t
    uint16_t bitLength = 0;
    uint16_t bitOffset = 0;
    uint16_t count = 0;    // element count of an array that was not split, else 0
    uint16_t subindex = 0; // record-item subindex, 1-based element number, or 0
};

struct ProcessDataInfo_t {
    double gradient = 1.0;
    double offset = 0.0;
    uint16_t unitCode = 0;  // 0 = no unit
    std::string displayFormat;
};

struct ProcessDataRecordItemInfo_t : ProcessDataInfo_t {
    uint16_t subindex = 0;  // the record item it applies to; 0 for non-record data
};

// One process-data layout (one IODD "ProcessData" element).
struct ProcessData_t {
    std::vector<ProcessDataItem_t> inItems;
    std::vector<ProcessDataItem_t> outItems;
    std::vector<ProcessDataRecordItemInfo_t> inInfos;
    std::vector<ProcessDataRecordItemInfo_t> outInfos;
    uint8_t conditionValue = 0;
    // "bitLength" of this variant's ProcessDataIn / ProcessDataOut (0 when not
    // given). Variants chosen by a condition may differ in length, so the
    // decoder measures the data against the variant, not the first layout.
    uint16_t inBitLength = 0;
    uint16_t outBitLength = 0;
};

// One ISDU parameter, or one item of a record parameter.
struct Parameter_t {
    std::string id;
    uint32_t accessRights = 0;  // 1 ro, 2 wo, 3 rw, 0 other
    uint16_t index = 0;
    uint8_t isRecordItem = 0;
    std::string nameTextId;
    std::string itemNameTextId;
    uint32_t type = 0;  // IoddSimpleType_t (of one element for an array)
    uint16_t bitLength = 0;
    uint16_t bitOffset = 0;
    uint16_t count = 0;
    uint16_t subindex = 0;
};

// Datatypes exist only while parsing; their contents end up in the
// ProcessDataItem_t and Parameter_t entries of the finished model.
struct Datatype_t {
    static constexpr uint32_t KindRecordItem = 0;
    static constexpr uint32_t KindSimple = 1;
    static constexpr uint32_t KindRecord = 2;
    static constexpr uint32_t KindArray = 3;

    uint32_t kind = 0;
    std::string id;
    std::string nameTextId;

    Datatype_t() = default;
    Datatype_t(const Datatype_t&) = default;
    Datatype_t& operator=(const Datatype_t&) = default;
    virtual ~Datatype_t() = default;
};

struct SimpleType_t : Datatype_t {
    uint32_t type = 0;
    uint16_t bitLength = 0;
};

struct ArrayType_t : Datatype_t {
    uint32_t type = 0;       // element type
    uint16_t bitLength = 0;  // element bit length
    uint8_t count = 0;
};

struct RecordItem_t : Datatype_t {
    uint32_t type = 0;
    uint16_t bitLength = 0;
    uint16_t bitOffset = 0;  // IODD value until the type is known, then converted
    uint16_t subindex = 0;
};

struct RecordType_t : Datatype_t {
    std::vector<RecordItem_t> items;
    uint16_t bitLength = 0;
};

// The device's texts by id, in the order of their ids, each id once. All
// their bytes live in one buffer and each text is a small entry pointing into
// it: a device brings thousands of texts, and one allocation for all of them
// costs far less than one (or two) for each.
class TextTable {
public:
    using value_type = std::pair<std::string_view, std::string_view>;  // id, text

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;  // entries are made on reading
        using iterator_concept = std::forward_iterator_tag;
        using value_type = TextTable::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type entry;
            const value_type* operator->() const { return &entry; }
        };

        const_iterator() = default;
        value_type operator*() const { return table_->entryAt(position_); }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++position_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++position_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return position_ == other.position_; }

    private:
        friend class TextTable;
        const_iterator(const TextTable* table, std::size_t position) : table_(table), position_(position) {}
        const TextTable* table_ = nullptr;
        std::size_t position_ = 0;
    };

    TextTable() = default;
    // As a map is filled from a list: the first text of an id counts.
    TextTable(std::initializer_list<value_type> entries);

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const_iterator find(std::string_view id) const;
    // Throws std::out_of_range when the id has no text.
    std::string_view at(std::string_view id) const;

    // Building: texts are appended in any order, then keepOnePerId orders
    // them by id; lookups are meaningful only after that. `choose` gets the
    // positions (in the order appended, ascending) of one id's texts and
    // returns the position of the one to keep.
    void append(std::string_view id, std::string_view text);
    template <typename Choose>
    void keepOnePerId(Choose&& choose) {
        const std::vector<SortKey> keys = keysById();
        std::vector<uint32_t> positions;
        std::vector<Entry> kept;
        kept.reserve(entries_.size());
        for (std::size_t first = 0; first < keys.size();) {
            std::size_t end = first + 1;
            while (end < keys.size() && compareIds(keys[first], keys[end]) == 0) {
                ++end;
            }
            if (end == first + 1) {
                kept.push_back(entries_[keys[first].position]);  // the usual case: an id has one text
            } else {
                positions.clear();
                for (std::size_t k = first; k < end; ++k) {
                    positions.push_back(keys[k].position);
                }
                kept.push_back(entries_[choose(std::span<const uint32_t>(positions))]);
            }
            first = end;
        }
        entries_ = std::move(kept);
    }

private:
    struct Entry {
        uint32_t idOffset;
        uint32_t idLength;
        uint32_t textOffset;
        uint32_t textLength;
    };

    // An id's first 16 bytes as two big-endian numbers (zero after its
    // end), so that most comparisons of the sort read neither the text
    // bytes nor call memcmp: thousands of ids sorted by indirection cost more
    // in cache misses than in instructions. Ids hold no zero bytes (XML has
    // none), so the padding orders a shorter id first, as strings compare.
    struct SortKey {
        uint64_t head;
        uint64_t next;
        uint32_t position;
        bool longId;  // more than the 16 bytes the numbers hold
    };

    std::string_view idOf(const Entry& entry) const { return {chars_.data() + entry.idOffset, entry.idLength}; }
    value_type entryAt(std::size_t position) const;
    int compareIds(const SortKey& a, const SortKey& b) const;
    // A key for every entry, ordered by id and, within an id, by position.
    std::vector<SortKey> keysById() const;

    std::string chars_;
    std::vector<Entry> entries_;
};

struct Iodd_t {
    std::string profileRevision;
    uint32_t deviceId = 0;
    uint16_t vendorId = 0;
    std::set<uint32_t> additionalDeviceIds;
    std::string vendorName;
    std::string vendorTextId;
    std::string vendorUrlTextId;
    std::string vendorLogo;
    std::string deviceNameTextId;
    std::string deviceFamilyTextId;
    uint16_t processDataInBitLength = 0;
    uint16_t processDataOutBitLength = 0;
    std::vector<ProcessData_t> processData;
    // Where the condition value lies inside the condition variable.
    uint16_t conditionIndex = 0;  // 0 = the device has no condition
    std::string conditionNameTextId;
    uint32_t conditionType = 0;
    uint16_t conditionBitLength = 0;
    uint16_t conditionBitOffset = 0;
    uint16_t conditionCount = 0;
    uint16_t conditionSubindex = 0;
    std::vector<Parameter_t> parameters;  // the standard variables first
    TextTable texts;

    Iodd_t();
};

// The 14 IO-Link standard variables every Iodd_t starts with.
std::vector<Parameter_t> standardVariableNames();
constexpr std::size_t kStandardVariableCount = 14;

// A standard variable counts only where the device declares no variable of
// its own at that index: the device's own description is the one it answers by.
bool isHiddenStandardVariable(const Iodd_t& iodd, std::size_t position);

}  // namespace Iodd
