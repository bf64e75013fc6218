#include "printagent/httpserver/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>

#include "printagent/base/files.h"
#include "printagent/httpserver/error_text.h"

namespace printagent::httpserver {

namespace {

constexpr const char* kTLS12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

bool isKeyMismatch(const beast::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() && ERR_GET_LIB(ec.value()) == ERR_LIB_X509 &&
         ERR_GET_REASON(ec.value()) == X509_R_KEY_VALUES_MISMATCH;
}

base::Result<std::shared_ptr<ssl::context>> makeContext(const std::string& certPEM, const std::string& certFile,
                                                        const std::string& keyPEM, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  // TLS 1.2 with authenticated encryption only: no CBC suites (padding
  // oracles) and no static-key exchange. TLS 1.3 suites are all AEAD.
  if (SSL_CTX_set_cipher_list(native, kTLS12Suites) != 1) {
    ERR_clear_error();
    return base::Error("tls: no TLS 1.2 cipher suite available");
  }
  // An encrypted key fails to load instead of prompting on the console.
  ctx->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

  beast::error_code ec;
  ctx->use_certificate_chain(net::buffer(certPEM), ec);
  if (ec) return base::errorf("tls: load certificate %s: %s", certFile.c_str(), errorText(ec).c_str());
  ctx->use_private_key(net::buffer(keyPEM), ssl::context::pem, ec);
  if (ec && !isKeyMismatch(ec)) return base::errorf("tls: load key %s: %s", keyFile.c_str(), errorText(ec).c_str());
  // A key of another type is stored beside the certificate rather than
  // refused, so the pair is checked once more.
  if (ec || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return ctx;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> loadServerTLS(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = base::readOwnFile(certFile);
  if (!certPEM.ok()) return certPEM.error();
  auto keyPEM = base::readOwnFile(keyFile);
  if (!keyPEM.ok()) return keyPEM.error();
  try {
    return makeContext(*certPEM, certFile, *keyPEM, keyFile);
  } catch (const std::exception& e) {  // the library could not make a context at all
    return base::errorf("tls: %s", e.what());
  }
}

}  // namespace printagent::httpserver
