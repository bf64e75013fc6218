// The system's trusted roots on Linux: OpenSSL's default locations, which
// honour SSL_CERT_FILE and SSL_CERT_DIR.
#include <openssl/ssl.h>

#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

base::Error loadTrustedRoots(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Error("load default trusted roots");
  return {};
}

}  // namespace printagent::wininstall
