#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimfetch::common {

// Lower-case hexadecimal SHA-256 digest of the bytes of `text` (64 characters).
std::string SHAHash(std::string_view text);

// `bytes` random bytes from the kernel, in unpadded base64url: for tokens,
// session ids and the like. Empty only when the kernel gives none.
std::string RandomToken(size_t bytes = 32);

// Equality of two texts in a time that depends on their lengths only, not
// on where they first differ: for comparing secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brimfetch::common
