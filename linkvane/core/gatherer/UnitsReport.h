#pragma once

// When a gatherer owes a device's units report (a ConditionEvent carrying the
// units of its layout). Kept apart from the cycle code so the rule stays one
// place whatever shape the cycle takes.

#include "linkvane/core/gatherer/PortCycle.h"

namespace veltra::qevo {

// Reads the condition variable as readConditionInto does and tells whether a
// units report is due: after a condition value was taken, and after every
// identification of a device whose description has no usable condition
// variable, since its one layout (condition 0) has units too, which would
// otherwise never be published.
template <typename Info, typename Read>
bool readConditionForUnitsReport(DeviceRecord& record, const Info& info, Read read) {
    const bool taken = readConditionInto(record, info, read);
    return taken || !info.usable;
}

}  // namespace veltra::qevo
