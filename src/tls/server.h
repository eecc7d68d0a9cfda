// The server side of TLS for the network listener: a context made from a
// certificate chain and a key in PEM files. A reload makes a new context;
// connections keep the one they began with.
#pragma once

#include <memory>
#include <string>

#include "common/asio.h"
#include "common/error.h"

#include <boost/asio/ssl.hpp>

namespace brimfetch::tls {

// TLS 1.2 and later, the chain and key checked against each other.
common::Result<std::shared_ptr<boost::asio::ssl::context>> ServerContext(const std::string& certFile,
                                                                        const std::string& keyFile);

}  // namespace brimfetch::tls
