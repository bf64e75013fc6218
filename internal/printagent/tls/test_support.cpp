/*
 * Turns certificates, keys and files on disk into plain values that a test can compare. The PEM
 * readers hand back owning pointers; the certificate helpers borrow the raw pointer and return
 * copies. No state is kept between calls.
 */
#include "printagent/tls/test_support.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace printagent::tls::testing {

X509Ptr readCertFile(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr readKeyFile(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<std::string> sanEntries(X509* cert) {
  std::vector<std::string> out;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A missing extension and one that does not parse both give null, so either reads as an empty
  // list.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    const std::string bytes = asn1Bytes(value);
    if (type == GEN_DNS) {
      out.push_back("DNS:" + bytes);
    } else if (type == GEN_IPADD && bytes.size() == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, bytes.data(), text, sizeof text);
      out.push_back(std::string("IPv4:") + text);
    } else if (type == GEN_IPADD && bytes.size() == 16) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
      out.push_back(std::string("IPv6:") + text);
    } else {
      // An IP entry of another length lands here too: 5 octets give "other:7", as GEN_IPADD is 7.
      out.push_back("other:" + std::to_string(type));
    }
  }
  return out;
}

std::vector<int> extensionNids(X509* cert) {
  std::vector<int> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
  }
  return out;
}

bool isCritical(X509* cert, int nid) {
  // -1 starts the search at the first extension; a negative result means not found, so an absent
  // extension counts as not critical.
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::string serialHex(X509* cert) {
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  char* hex = BN_bn2hex(serial.get());
  // OpenSSL allocated the text, so it is copied before the free. Each byte gives two upper-case
  // digits: 10 becomes "0A".
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

std::time_t toTimeT(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  // The fields are in UTC; mktime would read them in the machine's own zone.
  return timegm(&tm);
}

std::string sha256KeyId(X509* cert) {
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)), digest, &len,
             EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that did not open inserts nothing, which leaves the result empty.
  out << in.rdbuf();
  return out.str();
}

}  // namespace printagent::tls::testing
