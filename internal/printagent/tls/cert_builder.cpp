#include "printagent/tls/cert_builder.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>

#include "printagent/base/strings.h"

namespace printagent::tls {

namespace {

constexpr int kSerialBytes = 16;
constexpr long kBackdateSeconds = 60 * 60;
constexpr std::size_t kKeyIdBytes = 20;

// Adds an extension from its decoded form; OpenSSL encodes it.
base::Error addDecodedExtension(X509* cert, int nid, void* value, bool critical, const char* what) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return opensslError(std::string("x509: add ") + what);
  }
  return {};
}

base::Error addNameEntry(X509_NAME* name, const char* field, const char* value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value);
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, bytes, -1, -1, 0) != 1) {
    return opensslError("x509: set subject");
  }
  return {};
}

base::Error pushName(GENERAL_NAMES* names, int type, std::string_view bytes) {
  Asn1StringPtr value(ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING));
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!value || !name || ASN1_STRING_set(value.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return opensslError("x509: add subject alternative name");
  }
  GENERAL_NAME_set0_value(name.get(), type, value.release());
  if (sk_GENERAL_NAME_push(names, name.get()) <= 0) return opensslError("x509: add subject alternative name");
  name.release();  // owned by the stack now
  return {};
}

bool isIA5String(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

}  // namespace

base::Result<PKeyPtr> generateKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return opensslError("ecdsa: generate key");
  return key;
}

base::Result<BignumPtr> randomSerial() {
  std::array<unsigned char, kSerialBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return opensslError("rand: read serial");
  BignumPtr serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!serial) return opensslError("rand: read serial");
  return serial;
}

base::Result<X509Ptr> newCertificate(const BIGNUM* serial, EVP_PKEY* publicKey, const char* organisation,
                                     const char* commonName) {
  X509Ptr cert(X509_new());
  if (!cert) return opensslError("x509: new certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return opensslError("x509: set version");
  if (!BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()))) return opensslError("x509: set serial");
  if (X509_set_pubkey(cert.get(), publicKey) != 1) return opensslError("x509: set public key");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (base::Error err = addNameEntry(subject, "O", organisation)) return err;
  if (base::Error err = addNameEntry(subject, "CN", commonName)) return err;
  return cert;
}

base::Error setIssuer(X509* cert, X509* issuer) {
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1) return opensslError("x509: set issuer");
  return {};
}

base::Error setValidity(X509* cert, std::chrono::system_clock::time_point now, int days) {
  const std::time_t reading = std::chrono::system_clock::to_time_t(now);
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert), reading, 0, -kBackdateSeconds) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert), reading, days, 0)) {
    return opensslError("x509: set validity");
  }
  return {};
}

base::Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, cert, nullptr, nullptr, 0);
  X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return opensslError(std::string("x509: add ") + OBJ_nid2ln(nid));
  }
  return {};
}

base::Error addSubjectAltNames(X509* cert, const ServerNames& names) {
  GeneralNamesPtr list(GENERAL_NAMES_new());
  if (!list) return opensslError("x509: add subject alternative name");
  for (const std::string& dns : names.dnsNames) {
    if (!isIA5String(dns)) return base::errorf("x509: %s cannot be encoded as an IA5String", base::quote(dns).c_str());
    if (base::Error err = pushName(list.get(), GEN_DNS, dns)) return err;
  }
  for (const IPAddress& ip : names.ips) {
    const IPAddress bytes = certificateForm(ip);
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (base::Error err = pushName(list.get(), GEN_IPADD, view)) return err;
  }
  return addDecodedExtension(cert, NID_subject_alt_name, list.get(), false, "subject alternative name");
}

base::Error addSubjectKeyId(X509* cert) {
  const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(cert);
  if (!publicKey) return opensslError("x509: add subject key identifier");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLen = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(publicKey), static_cast<std::size_t>(ASN1_STRING_length(publicKey)),
                 digest.data(), &digestLen, EVP_sha256(), nullptr) != 1 ||
      digestLen < kKeyIdBytes) {
    return opensslError("x509: add subject key identifier");
  }
  OctetStringPtr keyId(ASN1_OCTET_STRING_new());
  if (!keyId || ASN1_OCTET_STRING_set(keyId.get(), digest.data(), kKeyIdBytes) != 1) {
    return opensslError("x509: add subject key identifier");
  }
  return addDecodedExtension(cert, NID_subject_key_identifier, keyId.get(), false, "subject key identifier");
}

base::Error addAuthorityKeyId(X509* cert, X509* issuer) {
  OctetStringPtr issuerKeyId(
      static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(issuer, NID_subject_key_identifier, nullptr, nullptr)));
  if (!issuerKeyId || ASN1_STRING_length(issuerKeyId.get()) == 0) {
    ERR_clear_error();  // an issuer without a usable key identifier simply gets none referenced
    return {};
  }
  AuthorityKeyIdPtr authorityKeyId(AUTHORITY_KEYID_new());
  if (!authorityKeyId) return opensslError("x509: add authority key identifier");
  authorityKeyId->keyid = issuerKeyId.release();
  return addDecodedExtension(cert, NID_authority_key_identifier, authorityKeyId.get(), false, "authority key identifier");
}

base::Error signCertificate(X509* cert, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) return opensslError("x509: sign certificate");
  return {};
}

}  // namespace printagent::tls
