#pragma once

// Line protocol of the time-series database: one point per line,
//   measurement[,tag=value...] field=value[,field=value...] nanoseconds
// A single broken line makes the database refuse the whole batch, so a point
// that cannot be written exactly is refused here, with the reason.

#include "seriesfeed/Measurement.h"

#include <string>

namespace seriesfeed::services {

// What kept a point, or some of its fields, out of the line.
enum class LineProblem {
    None,
    Name,   // a name that has no exact form in a line
    Time,   // a time outside the range the database takes
    Key,    // a key the database refuses: "time", or longer than it takes
    Value,  // a value that has no form (NaN, infinities, a line break in a text)
};

struct EncodedLine {
    bool ok = false;
    std::string text;    // the line without its line feed, when ok
    std::string reason;  // why the point cannot be written, when not; what was left out, when ok
    LineProblem problem = LineProblem::None;  // of the refusal, or of the first field left out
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
