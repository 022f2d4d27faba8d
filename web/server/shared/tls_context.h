#pragma once

// HTTPS of vostrel-web's own: a server's TLS context from a certificate
// chain and its key, as PEM text. TLS 1.2 and 1.3 only, forward-secret
// AEAD ciphers only.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace vostrel::web {

// The context, or null with why (the PEM that does not load, a key that is
// not the certificate's). Neither text is kept: the context holds what it
// parsed of them.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(
    const std::string &chain, const std::string &key, std::string &why);

}  // namespace vostrel::web
