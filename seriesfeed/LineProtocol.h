#pragma once

// Line protocol of the time-series database: one point per line,
//   measurement[,tag=value...] field=value[,field=value...] nanoseconds
// A single broken line makes the database refuse the whole batch, so a point
// that cannot be written exactly is refused here, with the reason.

#include "seriesfeed/Measurement.h"

#include <string>

namespace seriesfeed::services {

struct EncodedLine {
    bool ok = false;
    std::string text;    // the line without its line feed, when ok
    std::string reason;  // why the point cannot be written, when not
};

// Fields that cannot be written (NaN, infinities) are left out with a note in
// `reason`; the point is refused only when no field is left or a name cannot
// be written.
EncodedLine encodeLine(const Measurement& point);

std::string escapeMeasurement(const std::string& name);
std::string escapeTag(const std::string& text);  // tag keys and tag values
std::string escapeFieldKey(const std::string& key);
std::string escapeStringField(const std::string& value);
std::string formatFloat(double value);

}  // namespace seriesfeed::services
