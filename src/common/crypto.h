#pragma once

#include <string>
#include <string_view>

namespace brimfetch::common {

// Lower-case hexadecimal SHA-256 digest of the bytes of `text` (64 characters).
std::string SHAHash(std::string_view text);

}  // namespace brimfetch::common
