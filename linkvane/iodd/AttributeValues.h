#pragma once

// What the text of an IODD attribute stands for: a number, a datatype kind or
// a simple type. Each throws IODDException with the text a user sees for a
// broken file, so these are public and tested on their own.

#include <cstdint>
#include <string_view>

#include "linkvane/iodd/Iodd.h"
#include "linkvane/iodd/XmlReader.h"

namespace Iodd {

std::string_view getAttribute(const XmlAttributes& attributes, std::string_view name);
unsigned long str2uint(std::string_view text);
double str2double(std::string_view text);
uint32_t classifyDatatype(std::string_view xsiType);
uint32_t toIoddSimpleType(std::string_view name);
uint16_t simpleTypeBitLength(uint32_t type, const XmlAttributes& attributes);

}  // namespace Iodd
