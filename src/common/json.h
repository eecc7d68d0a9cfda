// Reading JSON the way a streaming decoder does: the first value of a text,
// with object keys matched to fields whatever their letter case.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace brimfetch::common {

// The first JSON value of `text`; what follows it is not looked at. Keys
// keep their order, so that of two keys naming one field the later wins.
// The error is "EOF" when `text` holds nothing but white space.
Result<nlohmann::ordered_json> DecodeJSONValue(std::string_view text);

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace brimfetch::common
