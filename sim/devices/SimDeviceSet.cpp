/*
 * Turns a JSON device document into ready SimDevice objects. Loading from a path and loading the
 * built-in text both end in fromJson, which parses each entry into a DeviceSpec, descending
 * through parameters, layouts, fields and signals, and wraps the result in a shared SimDevice. A
 * `where` text grows on the way down, so an error names the device, field or parameter it belongs
 * to. The first fault throws, so a caller gets a complete set or none.
 */
#include "sim/devices/SimDeviceSet.h"

#include "sim/devices/DefaultDevicesJson.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace veltra::sim {
namespace {

using nlohmann::json;

// Being marked noreturn, it lets value-returning functions such as parseType end in a call to it
// without a return statement.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The returned reference points into `object`, so the document must outlive its use. Testing for
// the key first gives a message with `where` in it instead of the library's own exception from
// at().
const json& member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key)) fail(where + ": missing \"" + key + "\"");
    return object.at(key);
}

template <typename T>
T number(const json& object, const char* key, const std::string& where) {
    const json& v = member(object, key, where);
    if (!v.is_number()) fail(where + ": \"" + key + "\" must be a number");
    return v.get<T>();
}

template <typename T>
T numberOr(const json& object, const char* key, T fallback, const std::string& where) {
    // Only a missing key gives the fallback. A key that is present with a wrong type, null
    // included, still fails in number().
    return object.contains(key) ? number<T>(object, key, where) : fallback;
}

std::string text(const json& object, const char* key, const std::string& where) {
    const json& v = member(object, key, where);
    if (!v.is_string()) fail(where + ": \"" + key + "\" must be a string");
    return v.get<std::string>();
}

// Reads two digits per byte, so "012C" becomes the bytes 0x01 0x2C. The odd-length check comes
// first so that each substr below yields a full pair.
Bytes parseHex(const std::string& hex, const std::string& where) {
    if (hex.size() % 2 != 0) fail(where + ": hex value has an odd number of digits");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::size_t used = 0;
        int value = 0;
        try {
            value = std::stoi(hex.substr(i, 2), &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        // stoi stops at the first character it can't use, so "0G" leaves used at 1, while "G0"
        // throws and is set to 0 above. Both end here, and the message quotes the whole value.
        if (used != 2) fail(where + ": \"" + hex + "\" is not hexadecimal");
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

FieldType parseType(const std::string& name, const std::string& where) {
    if (name == "IntegerT") return FieldType::Integer;
    if (name == "UIntegerT") return FieldType::UInteger;
    if (name == "BooleanT") return FieldType::Boolean;
    if (name == "Float32T") return FieldType::Float32;
    fail(where + ": unknown type \"" + name + "\"");
}

Signal parseSignal(const json& s, const std::string& where) {
    Signal signal;
    const std::string kind = text(s, "kind", where);
    if (kind == "sine") signal.kind = SignalKind::Sine;
    else if (kind == "square") signal.kind = SignalKind::Square;
    else if (kind == "counter") signal.kind = SignalKind::Counter;
    else if (kind == "output") signal.kind = SignalKind::Output;
    else fail(where + ": unknown signal kind \"" + kind + "\"");
    // An output signal mirrors a bit and has no range or timing, so it returns before min and max
    // are demanded.
    if (signal.kind == SignalKind::Output) {
        signal.outputBit = number<int>(s, "outputBit", where);
        return signal;
    }
    signal.min = number<double>(s, "min", where);
    signal.max = number<double>(s, "max", where);
    if (signal.kind == SignalKind::Counter) {
        signal.stepMs = number<std::int64_t>(s, "stepMs", where);
        // signalValue divides the time by stepMs or periodMs, so zero and negative values are
        // refused while the file is being read.
        if (signal.stepMs <= 0) fail(where + ": \"stepMs\" must be positive");
    } else {
        signal.periodMs = number<std::int64_t>(s, "periodMs", where);
        if (signal.periodMs <= 0) fail(where + ": \"periodMs\" must be positive");
    }
    return signal;
}

ProcessDataField parseField(const json& f, const std::string& where) {
    ProcessDataField field;
    field.subindex = number<int>(f, "subindex", where);
    field.name = text(f, "name", where);
    // From here on messages carry the field's name, which is why the name is read before the type
    // and the bit position.
    const std::string at = where + " field \"" + field.name + "\"";
    field.typeName = text(f, "type", at);
    field.type = parseType(field.typeName, at);
    field.bitOffset = number<int>(f, "bitOffset", at);
    field.bitLength = number<int>(f, "bitLength", at);
    // A raw value travels as 64 bits through placeField, hence the upper limit. Whether the field
    // fits its record is checked in parseLayout, which knows the record length.
    if (field.bitOffset < 0 || field.bitLength <= 0 || field.bitLength > 64) fail(at + ": bad bit position");
    if (field.type == FieldType::Float32 && field.bitLength != 32) fail(at + ": Float32T needs 32 bits");
    // The optional members stay empty when their keys are absent, so a unit code of 0 in the file
    // remains distinct from no unit code. decodedAt supplies the neutral gradient and offset.
    if (f.contains("gradient")) field.gradient = number<double>(f, "gradient", at);
    if (f.contains("offset")) field.offset = number<double>(f, "offset", at);
    if (f.contains("unitCode")) field.unitCode = number<int>(f, "unitCode", at);
    if (f.contains("unit")) field.unit = text(f, "unit", at);
    field.signal = parseSignal(member(f, "signal", at), at);
    return field;
}

ProcessDataLayout parseLayout(const json& l, const std::string& where) {
    ProcessDataLayout layout;
    const json& cond = member(l, "condition", where);
    // The key itself is required: a layout without a condition must say null, and leaving the key
    // out is an error.
    if (!cond.is_null()) {
        if (!cond.is_number_integer()) fail(where + ": \"condition\" must be an integer or null");
        layout.condition = cond.get<std::int64_t>();
    }
    layout.bitLength = number<int>(l, "bitLength", where);
    // 256 bits make 32 bytes, the same amount SimMaster hands to each port as output data.
    if (layout.bitLength < 0 || layout.bitLength > 256) fail(where + ": \"bitLength\" must be 0..256");
    for (const auto& f : member(l, "fields", where)) {
        auto field = parseField(f, where);
        // A field at offset 4 with 8 bits ends at bit 12 and is refused in an 8-bit record. One
        // ending exactly at bitLength is accepted.
        if (field.bitOffset + field.bitLength > layout.bitLength) fail(where + ": field \"" + field.name + "\" lies outside the record");
        layout.fields.push_back(std::move(field));
    }
    return layout;
}

ParameterSpec parseParameter(const json& p, const std::string& where) {
    ParameterSpec param;
    param.index = number<std::uint16_t>(p, "index", where);
    param.subindex = numberOr<std::uint8_t>(p, "subindex", 0, where);
    const std::string at = where + " parameter " + std::to_string(param.index);
    // "hex" wins when both keys are present. With neither, the error names "text" as the missing
    // key.
    if (p.contains("hex")) {
        param.initial = parseHex(text(p, "hex", at), at);
    } else {
        const std::string value = text(p, "text", at);
        param.initial.assign(value.begin(), value.end());
        param.isText = true;
    }
    // The limit counts decoded bytes, so a hex value may have up to 464 digits.
    if (param.initial.size() > 232) fail(at + ": value longer than 232 bytes");
    // value() falls back only when the key is absent. A value of the wrong type throws the
    // library's exception, which load() turns into a runtime_error with the path.
    param.writable = p.value("writable", false);
    param.comment = p.value("comment", "");
    return param;
}

}  // namespace

DeviceSpec parseDeviceSpec(const json& entry) {
    DeviceSpec spec;
    // This runs before anything is validated, so it must cope with an entry that is not an object
    // or has no string name. Such an entry is called "device entry" in messages.
    const std::string where = "device " + (entry.is_object() && entry.contains("name") && entry["name"].is_string()
                                               ? "\"" + entry["name"].get<std::string>() + "\""
                                               : std::string("entry"));
    spec.port = number<int>(entry, "port", where);
    spec.name = text(entry, "name", where);
    spec.vendorId = number<std::uint16_t>(entry, "vendorId", where);
    spec.deviceId = number<std::uint32_t>(entry, "deviceId", where);
    // putIds writes the device id as three bytes, so anything above 0xFFFFFF would lose its top
    // bits there.
    if (spec.deviceId > 0xFFFFFF) fail(where + ": \"deviceId\" has more than 24 bits");
    spec.revisionId = number<std::uint8_t>(entry, "revisionId", where);
    spec.minCycleTimeMs = numberOr<int>(entry, "minCycleTime", 0, where);
    if (entry.contains("identification")) {
        // JSON object keys are strings, so the key "18" is converted to the number 18 before it
        // can serve as the map index.
        for (const auto& [key, value] : member(entry, "identification", where).items()) {
            int index = 0;
            try {
                index = std::stoi(key);
            } catch (const std::exception&) {
                fail(where + ": identification key \"" + key + "\" is not an index");
            }
            if (!value.is_string()) fail(where + ": identification " + key + " must be a string");
            spec.identification[index] = value.get<std::string>();
        }
    }
    if (entry.contains("condition")) {
        const json& c = entry.at("condition");
        // The condition is optional as a whole, but once given it needs both an index and an
        // initial value; only the subindex defaults to 0.
        spec.condition = ConditionSpec{number<std::uint16_t>(c, "index", where + " condition"),
                                       numberOr<std::uint8_t>(c, "subindex", 0, where + " condition"),
                                       number<std::int64_t>(c, "initial", where + " condition")};
    }
    if (entry.contains("parameters")) {
        for (const auto& p : entry.at("parameters")) spec.parameters.push_back(parseParameter(p, where));
    }
    // The key is required, but an empty array is valid and describes a device without layouts, for
    // which layoutFor returns null.
    for (const auto& l : member(entry, "processDataIn", where)) spec.processDataIn.push_back(parseLayout(l, where));
    spec.processDataOutBitLength = numberOr<int>(entry, "processDataOutBitLength", 0, where);
    if (spec.processDataOutBitLength < 0 || spec.processDataOutBitLength > 256) {
        fail(where + ": \"processDataOutBitLength\" must be 0..256");
    }
    return spec;
}

SimDeviceSet SimDeviceSet::fromJson(const json& document) {
    SimDeviceSet set;
    std::set<int> ports;
    for (const auto& entry : member(document, "devices", "device set")) {
        auto spec = parseDeviceSpec(entry);
        // insert() reports false in `second` when the port is already in the set. Keeping ports
        // unique is what lets deviceOnPort stop at its first match.
        if (!ports.insert(spec.port).second) fail("device set: port " + std::to_string(spec.port) + " is used twice");
        set.devices_.push_back(std::make_shared<SimDevice>(std::move(spec)));
    }
    return set;
}

SimDeviceSet SimDeviceSet::load(const std::filesystem::path& path) {
    // A directory opens as a stream but fails on the first read with the library's own words.
    std::error_code code;
    // With the error_code argument a missing path gives false instead of an exception, and the
    // failed open below then reports it.
    if (std::filesystem::is_directory(path, code)) fail("device file " + path.string() + " is a directory");
    std::ifstream in(path);
    if (!in) fail("cannot read device file " + path.string());
    try {
        // Syntax errors arrive as the library's exception types and content errors as
        // runtime_error without a path. The catch gives both the same type and puts the path in
        // front.
        return fromJson(json::parse(in));
    } catch (const std::exception& e) {
        fail(path.string() + ": " + e.what());
    }
}

// No path is added here, and a syntax error in the built-in text would leave as the library's own
// exception.
SimDeviceSet SimDeviceSet::loadDefault() { return fromJson(json::parse(kDefaultDevicesJson)); }

// The result shares ownership with the set, so the device stays alive even if the set is destroyed
// first.
std::shared_ptr<SimDevice> SimDeviceSet::deviceOnPort(int port) const {
    for (const auto& d : devices_) {
        if (d->spec().port == port) return d;
    }
    return nullptr;
}

}  // namespace veltra::sim
