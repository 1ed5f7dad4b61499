#pragma once

// JSON mapping of DTOs, the way every REST body of ours is written and read.
//
// A DTO is a struct with nullable fields, a `typeName` and a static `fields`
// function that names each field in declaration order:
//
//   struct IntervalDto {
//       static constexpr std::string_view typeName = "IntervalDto";
//       http::Nullable<std::uint32_t> value;
//       http::Nullable<PDUnit> unit;
//       template <class Self, class Visit> static void fields(Self& self, Visit&& visit) {
//           visit("value", self.value);
//           visit("unit", self.unit);
//       }
//   };
//
// Writing: keys in declaration order, null fields (and null list elements)
// left out, compact, '/' written as "\/" and every non-ASCII character as a
// \u escape. Reading: undeclared keys are skipped, absent or null keys leave
// the field null, a value of the wrong kind, out of the field's range, or an
// enumeration text that names no entry makes the whole body unreadable
// (JsonReadError).
//
// An enumeration takes part through a specialisation of EnumTraits giving
// its type name and the entry names in value order (value = index).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace http {

template <class T>
using Nullable = std::optional<T>;

// A JSON array whose elements may be null.
template <class T>
using List = std::vector<Nullable<T>>;

template <class E>
struct EnumTraits;  // specialise: static constexpr std::string_view typeName; static constexpr std::array names

template <class E>
concept MappedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

template <MappedEnum E>
constexpr std::string_view enumName(E value) {
    const auto& names = EnumTraits<E>::names;
    auto index = static_cast<std::size_t>(value);
    return index < names.size() ? names[index] : std::string_view{};
}

// Exact, case-sensitive lookup of an entry by its name.
template <MappedEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
    const auto& names = EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

template <MappedEnum E>
constexpr std::optional<E> enumFromValue(std::int64_t value) {
    if (value < 0 || static_cast<std::uint64_t>(value) >= EnumTraits<E>::names.size()) {
        return std::nullopt;
    }
    return static_cast<E>(value);
}

class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

struct FieldCounter {
    template <class T>
    void operator()(std::string_view, T&) {}
};

template <class T>
concept Dto = requires(T& t) {
    T::typeName;
    T::fields(t, FieldCounter{});
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void appendEscaped(std::string& out, std::string_view text);

template <class T>
void writeValue(std::string& out, const T& value, bool nulls = false);

template <class T>
void writeValue(std::string& out, const std::optional<T>& value, bool nulls = false) {
    if (value) {
        writeValue(out, *value, nulls);
    } else {
        out += "null";
    }
}

template <class T>
void writeValue(std::string& out, const T& value, bool nulls) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        appendEscaped(out, value);
    } else if constexpr (MappedEnum<T>) {
        appendEscaped(out, enumName(value));
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if constexpr (IsOptional<std::decay_t<decltype(element)>>::value) {
                if (!element && !nulls) {
                    continue;
                }
            }
            if (!first) {
                out += ',';
            }
            first = false;
            writeValue(out, element, nulls);
        }
        out += ']';
    } else if constexpr (Dto<T>) {
        out += '{';
        bool first = true;
        T::fields(value, [&](std::string_view key, const auto& field) {
            if (!field && !nulls) {
                return;
            }
            if (!first) {
                out += ',';
            }
            first = false;
            appendEscaped(out, key);
            out += ':';
            writeValue(out, field, nulls);
        });
        out += '}';
    } else {
        static_assert(sizeof(T) == 0, "type cannot be written as JSON");
    }
}

[[noreturn]] void fail(std::string_view what, std::string_view key);

template <class T>
void readValue(const nlohmann::json& json, T& out, std::string_view key);

template <class T>
void readValue(const nlohmann::json& json, std::optional<T>& out, std::string_view key) {
    if (json.is_null()) {
        out.reset();
        return;
    }
    T value{};
    readValue(json, value, key);
    out = std::move(value);
}

template <class T>
void readValue(const nlohmann::json& json, T& out, std::string_view key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) {
            fail("boolean expected", key);
        }
        out = json.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (json.is_number_unsigned()) {
            auto v = json.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                fail("number out of range", key);
            }
            out = static_cast<T>(v);
        } else if (json.is_number_integer()) {
            auto v = json.get<std::int64_t>();
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
                fail("number out of range", key);
            }
            out = static_cast<T>(v);
        } else {
            fail("integer expected", key);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) {
            fail("string expected", key);
        }
        out = json.get<std::string>();
    } else if constexpr (MappedEnum<T>) {
        if (!json.is_string()) {
            fail("Can't deserialize Enum", key);
        }
        auto entry = enumFromName<T>(json.get_ref<const std::string&>());
        if (!entry) {
            fail("Can't deserialize Enum", key);
        }
        out = *entry;
    } else if constexpr (IsVector<T>::value) {
        if (!json.is_array()) {
            fail("'[' - expected", key);
        }
        out.clear();
        out.reserve(json.size());
        for (const auto& element : json) {
            typename T::value_type value{};
            readValue(element, value, key);
            out.push_back(std::move(value));
        }
    } else if constexpr (Dto<T>) {
        if (!json.is_object()) {
            fail("'{' - expected", key);
        }
        T::fields(out, [&](std::string_view name, auto& field) {
            auto it = json.find(name);
            if (it == json.end()) {
                field.reset();
            } else {
                readValue(*it, field, name);
            }
        });
    } else {
        static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
}

nlohmann::json parseText(std::string_view text);

}  // namespace detail

// Compact JSON of a DTO, a list of DTOs or any mapped value.
template <class T>
std::string toJson(const T& value) {
    std::string out;
    detail::writeValue(out, value);
    return out;
}

// The same with null fields and elements written as null, as logs want them.
template <class T>
std::string toJsonWithNulls(const T& value) {
    std::string out;
    detail::writeValue(out, value, true);
    return out;
}

// Writes `text` as a JSON string literal with our escaping rules.
std::string quoteJson(std::string_view text);

// Reads a body into T. The JSON literal null gives an empty result; anything
// that is not JSON of T's shape throws JsonReadError with the reason.
template <class T>
std::optional<T> fromJson(std::string_view text) {
    nlohmann::json json = detail::parseText(text);
    if (json.is_null()) {
        return std::nullopt;
    }
    T value{};
    detail::readValue(json, value, {});
    return value;
}

}  // namespace http
