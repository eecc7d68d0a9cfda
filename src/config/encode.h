// Config → YAML text: every field that the file holds, in a flow form that
// decodeYAML reads back into the same record. Two records whose file fields
// are equal encode to the same text, so the text also serves to compare them.
#pragma once

#include <string>

#include "config/config.h"

namespace brimfetch::config {

std::string EncodeYAML(const Config& cfg);

}  // namespace brimfetch::config
