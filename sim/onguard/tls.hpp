#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace onguard_sim {

// The TLS context of an HTTPS server: the certificate and key from PEM files, or, when no
// files are given, a self-signed certificate for localhost and 127.0.0.1 made now. Throws
// std::runtime_error with a readable reason.
boost::asio::ssl::context make_tls_context(const std::string& cert_file, const std::string& key_file);

}  // namespace onguard_sim
