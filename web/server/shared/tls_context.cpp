#include "web/server/shared/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vostrel::web {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2's ciphers that keep each session's key apart from the
// certificate's and authenticate what they encrypt; TLS 1.3 has only such.
const char TLS12_CIPHERS[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                             "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string openssl_error(const char *what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + (code != 0 ? std::string(": ") + text : "");
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_context(const std::string &chain, const std::string &key, std::string &why)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *native = context->native_handle();
    boost::system::error_code ec;
    // OpenSSL's own call: its options are 64 bits wide, Asio's a long (32
    // bits on armhf).
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1) {
        why = openssl_error("the TLS settings");
        return nullptr;
    }
    // Asio takes OpenSSL's error into ec.
    if (context->use_certificate_chain(boost::asio::buffer(chain), ec); ec) {
        why = "the certificate does not load: " + ec.message();
        return nullptr;
    }
    if (context->use_private_key(boost::asio::buffer(key), ssl::context::pem, ec); ec) {
        why = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH
            ? std::string("the key is not the certificate's")
            : "the key does not load: " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        why = openssl_error("the key is not the certificate's");
        return nullptr;
    }
    return context;
}

}  // namespace vostrel::web
