#pragma once

#include "common/text/Case.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace veltra::json {

// The members of `object` whose key equals `key` regardless of ASCII case, in
// the object's order of keys (sorted for nlohmann::json, the document's for
// nlohmann::ordered_json); none when `object` is no object. A reader that takes
// keys in any case picks its own rule for repeated keys from these (the first,
// the last, the last that is not null).
template <class Json>
std::vector<const Json*> membersIgnoringCase(const Json& object, std::string_view key) {
    std::vector<const Json*> found;
    if (!object.is_object()) {
        return found;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (text::equalsIgnoringCase(it.key(), key)) {
            found.push_back(&it.value());
        }
    }
    return found;
}

}  // namespace veltra::json
