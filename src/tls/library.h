// The TLS library (OpenSSL 3) is loaded on first use, not at start: commands
// that never speak TLS (an https webhook or listener, a rediss:// queue) map
// none of it, and nothing of it runs or is relocated at their start. Every
// OpenSSL function called is a trampoline here that jumps to the loaded
// library.
#pragma once

#include "common/error.h"

namespace brimfetch::tls {

// Loads libssl.so.3 (and with it libcrypto) once and binds the functions
// the callers use. Call it, and check it, before any of them: a
// trampoline reached without the library ends the process.
common::Status LoadTlsLibrary();

}  // namespace brimfetch::tls
