/*
 * Copies the generated rows into one shared map, from which symbols are then looked up by code.
 */
#include "linkvane/iodd/StandardUnits.h"

namespace Iodd {

namespace {
struct UnitRow {
    uint16_t code;
    const char* symbol;
};

// Generated from the IO-Link standard unit definitions by tools/gen_units.py.
constexpr UnitRow unitRows[] = {
#include "linkvane/iodd/StandardUnitsTable.inc"
};
}  // namespace

const StandardUnits& getStandardUnits() {
    static const StandardUnits units = [] {
        StandardUnits table;
        table.reserve(std::size(unitRows));
        for (const UnitRow& row : unitRows) {
            // If a code occurs twice, emplace keeps the first row.
            table.emplace(row.code, row.symbol);
        }
        return table;
    }();
    return units;
}

const std::string& getUnitSymbol(const StandardUnits& units, uint16_t code) {
    // Static because callers get a reference; a found symbol's reference instead lives only as
    // long as `units`.
    static const std::string missing = "Missing Unit";
    auto it = units.find(code);
    return it == units.end() ? missing : it->second;
}

}  // namespace Iodd
