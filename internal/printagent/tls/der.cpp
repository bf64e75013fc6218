// DER encoding and parsing of certificates and SEC 1 EC private keys.
#include <openssl/err.h>

#include "printagent/tls/internal.h"

namespace printagent::tls {

namespace {

// OpenSSL's name for the SEC 1 (RFC 5915) ECPrivateKey structure.
constexpr char kSEC1Structure[] = "type-specific";

using Asn1SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, decltype([](ASN1_SEQUENCE_ANY* seq) {
                                          sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
                                        })>;

// ECPrivateKey is SEQUENCE { INTEGER 1, OCTET STRING key, ... }; a PKCS #8
// PrivateKeyInfo has an AlgorithmIdentifier SEQUENCE second. OpenSSL's DER
// decoder takes either whatever structure it is asked for, so the shape is
// checked here.
bool isSEC1Shape(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const Asn1SequencePtr fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &data, static_cast<long>(der.size())));
  if (!fields || sk_ASN1_TYPE_num(fields.get()) < 2) return false;
  const ASN1_TYPE* version = sk_ASN1_TYPE_value(fields.get(), 0);
  const ASN1_TYPE* key = sk_ASN1_TYPE_value(fields.get(), 1);
  return ASN1_TYPE_get(version) == V_ASN1_INTEGER && ASN1_INTEGER_get(version->value.integer) == 1 &&
         ASN1_TYPE_get(key) == V_ASN1_OCTET_STRING;
}

}  // namespace

base::Result<std::string> certificateDER(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return opensslError("x509: encode certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

base::Result<X509Ptr> parseCertificate(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* next = begin;
  X509Ptr cert(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
  if (!cert) return opensslError("x509: parse certificate");
  if (next != begin + der.size()) return base::Error("x509: trailing data after certificate");
  return cert;
}

base::Result<std::string> ecPrivateKeyDER(EVP_PKEY* key) {
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", kSEC1Structure, nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return opensslError("x509: encode EC private key");
  }
  unsigned char* der = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1) return opensslError("x509: encode EC private key");
  std::string out(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  return out;
}

base::Result<PKeyPtr> parseECPrivateKey(std::string_view der) {
  if (!isSEC1Shape(der)) {
    ERR_clear_error();
    return base::Error("x509: parse EC private key: not a SEC 1 ECPrivateKey (PKCS #8 and other encodings are refused)");
  }
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", kSEC1Structure, "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0 ||
      OSSL_DECODER_CTX_set_pem_password_cb(ctx.get(), refusePassPhrase, nullptr) != 1) {
    return opensslError("x509: parse EC private key");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || raw == nullptr) {
    PKeyPtr discard(raw);
    return opensslError("x509: parse EC private key");
  }
  return PKeyPtr(raw);
}

}  // namespace printagent::tls
