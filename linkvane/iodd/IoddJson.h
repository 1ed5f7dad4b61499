#pragma once

// JSON views of the model, for the developer tool and the golden-file tests.

#include <nlohmann/json.hpp>

#include "linkvane/iodd/Iodd.h"

namespace Iodd {

nlohmann::ordered_json toJson(const Iodd_t& iodd);

}  // namespace Iodd
