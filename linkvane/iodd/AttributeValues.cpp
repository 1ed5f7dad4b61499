/*
 * Turns the text of XML attributes into numbers, datatype kinds, simple types and bit lengths.
 * Conversion failures of the standard library and unknown names both leave as IODDException, so
 * callers have one exception type to handle. simpleTypeBitLength builds on the others: it fetches
 * the attribute that a type needs and converts it, and for types of fixed size it reads no
 * attribute.
 */
#include "linkvane/iodd/AttributeValues.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Iodd {

// For attributes that must exist; optional ones are looked up with `find` by the caller. The
// result is a view that owns no text, so it must be copied if it is to outlive the text it refers
// to.
std::string_view getAttribute(const XmlAttributes& attributes, std::string_view name) {
    auto value = attributes.find(name);
    if (!value) {
        throw IODDException("key '" + std::string(name) + "' not found in map!");
    }
    return *value;
}

unsigned long str2uint(std::string_view text) {
    // Nearly every number in an IODD is a few plain digits: those are read
    // here without a copy. Anything else (signs, blanks, trailing letters,
    // many digits) keeps the library's reading and failure texts.
    if (!text.empty() && text.size() <= 19) {
        // Nineteen digits can't overflow a 64-bit unsigned long: the largest such number,
        // 9999999999999999999, is below 18446744073709551615. Twenty digits could, so they go to
        // std::stoul, which reports it.
        unsigned long value = 0;
        bool plain = true;
        for (char c : text) {
            if (c < '0' || c > '9') {
                plain = false;
                break;
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (plain) {
            return value;
        }
    }
    try {
        // std::stoul skips leading blanks and stops at the first character that isn't a digit, so
        // " 12" and "12abc" both read 12. A text without a number, the empty one included, throws.
        return std::stoul(std::string(text));
    } catch (const std::invalid_argument& e) {
        throw IODDException(std::string("str2uint - invalid_argument: ") + e.what());
    } catch (const std::out_of_range& e) {
        throw IODDException(std::string("str2uint - out_of_range: ") + e.what());
    }
}

double str2double(std::string_view text) {
    try {
        return std::stod(std::string(text));
    } catch (const std::invalid_argument& e) {
        throw IODDException(std::string("str2double - invalid_argument: ") + e.what());
    } catch (const std::out_of_range& e) {
        throw IODDException(std::string("str2double - out_of_range: ") + e.what());
    }
}

uint32_t classifyDatatype(std::string_view xsiType) {
    if (xsiType == "RecordT") return Datatype_t::KindRecord;
    if (xsiType == "ArrayT") return Datatype_t::KindArray;
    // Unknown names end up here as well; they are refused when toIoddSimpleType looks for them.
    return Datatype_t::KindSimple;
}

uint32_t toIoddSimpleType(std::string_view name) {
    static constexpr std::pair<std::string_view, uint32_t> types[] = {
        {"BooleanT", BooleanT}, {"UIntegerT", UIntegerT},       {"IntegerT", IntegerT}, {"Float32T", Float32T},
        {"StringT", StringT},   {"OctetStringT", OctetStringT}, {"TimeT", TimeT},       {"TimeSpanT", TimeSpanT},
    };
    for (const auto& [typeName, type] : types) {
        if (typeName == name) {
            return type;
        }
    }
    throw IODDException("Unknown type - '" + std::string(name) + "'");
}

uint16_t simpleTypeBitLength(uint32_t type, const XmlAttributes& attributes) {
    switch (type) {
        case BooleanT:
            return 1;
        case UIntegerT:
        case IntegerT:
            return static_cast<uint16_t>(str2uint(getAttribute(attributes, "bitLength")));
        case Float32T:
            return 32;
        case StringT:
        case OctetStringT:
            // The attribute counts bytes and the result counts bits: a fixedLength of 4 gives 32.
            return static_cast<uint16_t>(8 * str2uint(getAttribute(attributes, "fixedLength")));
        case TimeT:
        case TimeSpanT:
            return 64;
        default:
            throw IODDException("Unknown IoddSimpleType_t");
    }
}

}  // namespace Iodd
