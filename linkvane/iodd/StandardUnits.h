#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Iodd {

using StandardUnits = std::unordered_map<uint16_t, std::string>;

// The IO-Link unit codes and their symbols (UTF-8); built once, thread-safely,
// on the first call and never changed afterwards.
const StandardUnits& getStandardUnits();

// The symbol of `code`, or "Missing Unit" when the table has none (also for 0).
const std::string& getUnitSymbol(const StandardUnits& units, uint16_t code);

}  // namespace Iodd
