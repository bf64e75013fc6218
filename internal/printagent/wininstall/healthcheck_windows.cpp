// The system's trusted roots on Windows: every certificate of the ROOT
// store, copied into OpenSSL's verification store.
#include <windows.h>
#include <wincrypt.h>
// wincrypt.h defines names that OpenSSL uses for its own types.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "printagent/wininstall/internal.h"

namespace printagent::wininstall {

base::Error loadTrustedRoots(ssl_ctx_st* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0 /* hProv: default */, L"ROOT");
  if (!store) return base::errorf("open root store: error %lu", GetLastError());
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;  // a certificate OpenSSL cannot parse cannot be a root for it either
    X509_STORE_add_cert(roots, x509);
    X509_free(x509);
  }
  CertCloseStore(store, 0 /* dwFlags */);
  return {};
}

}  // namespace printagent::wininstall
