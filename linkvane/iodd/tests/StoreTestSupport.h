/*
 * Builds the text of a minimal IODD for a chosen identity and revision, with one 16-bit unsigned
 * process-data item whose text id resolves to "Value".
 */
#pragma once

// Small IODD texts and a private store directory for the store tests.

#include <string>

#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

namespace ioddtest {

// The arguments go in unescaped, so a '<' or '&' in them breaks the XML. `marker` becomes the
// vendor name, which lets two texts of one identity differ.
inline std::string ioddText(unsigned vendorId, unsigned deviceId, const std::string& revision,
                            const std::string& marker = "") {
    return "<?xml version=\"1.0\"?>\n<IODevice><ProfileHeader><ProfileRevision>" + revision +
           "</ProfileRevision></ProfileHeader><ProfileBody><DeviceIdentity vendorId=\"" + std::to_string(vendorId) +
           "\" vendorName=\"" + marker + "\" deviceId=\"" + std::to_string(deviceId) +
           "\"/><DeviceFunction><ProcessDataCollection><ProcessData id=\"P\"><ProcessDataIn id=\"I\" "
           "bitLength=\"16\"><Datatype xsi:type=\"UIntegerT\" bitLength=\"16\"/><Name textId=\"T\"/>"
           "</ProcessDataIn></ProcessData></ProcessDataCollection></DeviceFunction></ProfileBody>"
           "<ExternalTextCollection><Text id=\"T\" value=\"Value\"/></ExternalTextCollection></IODevice>\n";
}

}  // namespace ioddtest
