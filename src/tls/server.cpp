/*
 * Builds a server context in fixed steps: library, context object, protocol options, certificate
 * chain, key, then a check that the last two belong together. The first step that fails ends the
 * build with an error, so a context that is only partly set up is never handed out.
 */
#include "tls/server.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "tls/library.h"

namespace brimfetch::tls {

namespace ssl = boost::asio::ssl;

common::Result<std::shared_ptr<ssl::context>> ServerContext(const std::string& certFile, const std::string& keyFile) {
  // Runs before the constructor below, the first use of OpenSSL here; its error goes on unchanged.
  if (common::Status st = LoadTlsLibrary(); !st) return common::Fail(std::move(st.error()));
  std::shared_ptr<ssl::context> ctx;
  try {
    // The constructor reports failure only by throwing, while the later calls fill ec.
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const boost::system::system_error& e) {
    return common::Fail(common::Error("tls: " + std::string(e.what())));
  }
  net::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (ec) return common::Fail(common::Error("tls: " + ec.message()));
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return common::Fail(common::Error(fmt::format("tls: certificate {}: {}", certFile, ec.message())));
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return common::Fail(common::Error(fmt::format("tls: key {}: {}", keyFile, ec.message())));
  // Needs both files loaded, so it comes last.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return common::Fail(common::Error(fmt::format("tls: key {} does not match certificate {}", keyFile, certFile)));
  }
  return ctx;
}

}  // namespace brimfetch::tls
