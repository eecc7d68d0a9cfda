#include "tls/library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// The trampolines are written for x86-64; elsewhere the build links OpenSSL
// (at the cost of start-up time) and there is nothing to load.
#if defined(__x86_64__)

// The OpenSSL functions the https client, the network listener and the
// Redis connection call, through Asio's ssl stream and directly. A new call to OpenSSL fails to link until its name is added here.
#define BRIMFETCH_TLS_FUNCTIONS(X) \
  X(BIO_ctrl) \
  X(BIO_ctrl_pending) \
  X(BIO_free) \
  X(BIO_new_bio_pair) \
  X(BIO_read) \
  X(BIO_write) \
  X(CRYPTO_free) \
  X(ERR_clear_error) \
  X(ERR_error_string_n) \
  X(ERR_get_error) \
  X(ERR_reason_error_string) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_free) \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data) \
  X(SSL_CTX_get_verify_callback) \
  X(SSL_CTX_load_verify_locations) \
  X(SSL_CTX_new) \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_ex_data) \
  X(SSL_CTX_set_options) \
  X(SSL_CTX_set_verify) \
  X(SSL_CTX_check_private_key) \
  X(SSL_CTX_use_PrivateKey_file) \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_accept) \
  X(SSL_connect) \
  X(SSL_ctrl) \
  X(SSL_free) \
  X(SSL_get0_param) \
  X(SSL_get_error) \
  X(SSL_get_ex_data) \
  X(SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(SSL_get_shutdown) \
  X(SSL_get_verify_mode) \
  X(SSL_get_verify_result) \
  X(SSL_new) \
  X(SSL_read) \
  X(SSL_set_bio) \
  X(SSL_set_ex_data) \
  X(SSL_set_verify) \
  X(SSL_write) \
  X(TLS_client_method) \
  X(TLS_method) \
  X(TLS_server_method) \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_error_depth) \
  X(X509_STORE_CTX_get_ex_data) \
  X(X509_VERIFY_PARAM_set1_host) \
  X(X509_VERIFY_PARAM_set1_ip_asc) \
  X(X509_VERIFY_PARAM_set_hostflags) \
  X(X509_check_host) \
  X(X509_check_ip_asc) \
  X(X509_verify_cert_error_string)

// Each function is a jump through its slot. A slot starts at its function's
// lazy stub, which binds every slot and jumps again; the argument registers
// (and %rax, which carries a variadic call's count of vector registers) are
// kept across the binding. A bound slot jumps straight to the library.
extern "C" {
void brimfetch_tls_bind_all();
#define BRIMFETCH_TLS_SLOT(name) extern void* brimfetch_tls_slot_##name;
BRIMFETCH_TLS_FUNCTIONS(BRIMFETCH_TLS_SLOT)
#undef BRIMFETCH_TLS_SLOT
}

#define BRIMFETCH_TLS_TRAMPOLINE(name)                       \
  asm(".text\n"                                              \
      ".globl " #name "\n"                                   \
      ".type " #name ", @function\n" #name ":\n"             \
      "  jmp *brimfetch_tls_slot_" #name "(%rip)\n"          \
      ".size " #name ", .-" #name "\n"                       \
      "brimfetch_tls_lazy_" #name ":\n"                      \
      "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n" \
      "  push %r8\n  push %r9\n  push %rax\n"                \
      "  call brimfetch_tls_bind_all\n"                      \
      "  pop %rax\n  pop %r9\n  pop %r8\n  pop %rcx\n"       \
      "  pop %rdx\n  pop %rsi\n  pop %rdi\n"                 \
      "  jmp *brimfetch_tls_slot_" #name "(%rip)\n"          \
      ".data\n"                                              \
      ".balign 8\n"                                          \
      ".globl brimfetch_tls_slot_" #name "\n"                \
      ".hidden brimfetch_tls_slot_" #name "\n"               \
      "brimfetch_tls_slot_" #name ":\n"                      \
      "  .quad brimfetch_tls_lazy_" #name "\n"               \
      ".text\n");
BRIMFETCH_TLS_FUNCTIONS(BRIMFETCH_TLS_TRAMPOLINE)
#undef BRIMFETCH_TLS_TRAMPOLINE

namespace brimfetch::tls {
namespace {

constexpr const char* kLibrary = "libssl.so.3";

// The outcome of the one load: empty once every slot is bound.
std::string& loadError() {
  static std::string error;
  return error;
}

void load() {
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loadError() = std::string("TLS needs its library: ") + (why != nullptr ? why : kLibrary);
    return;
  }
  // Every slot or none: a library that lacks one of them is not used at all.
#define BRIMFETCH_TLS_FIND(name)                                                              \
  if (::dlsym(handle, #name) == nullptr) {                                                    \
    loadError() = std::string("TLS needs its library: ") + kLibrary + " has no " #name; \
    return;                                                                                   \
  }
  BRIMFETCH_TLS_FUNCTIONS(BRIMFETCH_TLS_FIND)
#undef BRIMFETCH_TLS_FIND
#define BRIMFETCH_TLS_BIND(name) brimfetch_tls_slot_##name = ::dlsym(handle, #name);
  BRIMFETCH_TLS_FUNCTIONS(BRIMFETCH_TLS_BIND)
#undef BRIMFETCH_TLS_BIND
  // The handle stays open for the life of the process: the slots point into it.
}

}  // namespace

common::Status LoadTlsLibrary() {
  static std::once_flag once;
  std::call_once(once, load);
  if (!loadError().empty()) return common::Fail(loadError());
  return {};
}

}  // namespace brimfetch::tls

extern "C" void brimfetch_tls_bind_all() {
  if (brimfetch::tls::LoadTlsLibrary()) return;
  // Only a call that skipped LoadTlsLibrary's check comes here.
  std::fprintf(stderr, "brimfetch: %s\n", brimfetch::tls::loadError().c_str());
  std::abort();
}

#else

namespace brimfetch::tls {

common::Status LoadTlsLibrary() { return {}; }

}  // namespace brimfetch::tls

#endif
