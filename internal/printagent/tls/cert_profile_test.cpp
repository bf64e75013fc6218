// The certificates as OpenSSL and the openssl command see them: chain,
// host names and every field of the two profiles.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <chrono>

#include "printagent/base/process.h"
#include "printagent/tls/test_support.h"
#include "printagent/tls/tls.h"
#include "tests/support/temp_dir.h"

namespace printagent::tls {
namespace {

using testing::extensionNids;
using testing::isCritical;
using testing::readCertFile;
using testing::readKeyFile;
using testing::sanEntries;
using testing::toTimeT;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

class CertProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = std::time(nullptr);
    auto paths = EnsureLocalhostCert(dir_.path(), extraNames_, false);
    after_ = std::time(nullptr);
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    paths_ = *paths;
    ca_ = readCertFile(paths_.caFile);
    server_ = readCertFile(paths_.certFile);
    ASSERT_TRUE(ca_ && server_);
  }

  // Verifies the server certificate against ca.pem alone, strictly, for TLS server use.
  int verifyWithStore() {
    std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE_free>> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    X509_STORE_add_cert(store.get(), ca_.get());
    X509_STORE_CTX_init(ctx.get(), store.get(), server_.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
  }

  testsupport::TempDir dir_;
  std::vector<std::string> extraNames_{"pos.local", "10.0.0.5", "printer", "fe80::1", "::ffff:192.168.1.20"};
  std::time_t before_ = 0;
  std::time_t after_ = 0;
  CertPaths paths_;
  X509Ptr ca_;
  X509Ptr server_;
};

TEST_F(CertProfileTest, ServerCertificateVerifiesAgainstCAInOpenSSL) {
  const int result = verifyWithStore();
  EXPECT_EQ(result, X509_V_OK) << X509_verify_cert_error_string(result);
}

TEST_F(CertProfileTest, ServerCertificateVerifiesWithOpensslCommand) {
  const auto out = base::runCommand(
      "openssl", {"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", paths_.caFile, paths_.certFile});
  EXPECT_FALSE(out.error) << out.error.text() << "\n" << out.output;
  EXPECT_NE(out.output.find(": OK"), std::string::npos) << out.output;
}

TEST_F(CertProfileTest, HostNameAndAddressChecksAcceptEveryName) {
  for (const char* host : {"localhost", "pos.local", "printer"}) {
    EXPECT_EQ(X509_check_host(server_.get(), host, 0, 0, nullptr), 1) << host;
  }
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.5", "fe80::1", "192.168.1.20"}) {
    EXPECT_EQ(X509_check_ip_asc(server_.get(), ip, 0), 1) << ip;
  }
  EXPECT_EQ(X509_check_host(server_.get(), "other.local", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(server_.get(), "10.0.0.6", 0), 0);
}

TEST_F(CertProfileTest, SubjectAltNamesListDNSNamesThenAddressesInTheirShortestForm) {
  EXPECT_EQ(sanEntries(server_.get()),
            (std::vector<std::string>{"DNS:localhost", "DNS:pos.local", "DNS:printer", "IPv4:127.0.0.1",
                                      "IPv6:::1", "IPv4:10.0.0.5", "IPv6:fe80::1", "IPv4:192.168.1.20"}));
  EXPECT_TRUE(sanEntries(ca_.get()).empty());
}

TEST_F(CertProfileTest, ExtensionsFollowTheProfilesInOrder) {
  EXPECT_EQ(extensionNids(ca_.get()),
            (std::vector<int>{NID_key_usage, NID_basic_constraints, NID_subject_key_identifier}));
  EXPECT_EQ(extensionNids(server_.get()), (std::vector<int>{NID_key_usage, NID_ext_key_usage, NID_basic_constraints,
                                                            NID_subject_alt_name, NID_authority_key_identifier}));
  for (X509* cert : {ca_.get(), server_.get()}) {
    EXPECT_TRUE(isCritical(cert, NID_key_usage));
    EXPECT_TRUE(isCritical(cert, NID_basic_constraints));
  }
  EXPECT_FALSE(isCritical(server_.get(), NID_ext_key_usage));
  EXPECT_FALSE(isCritical(server_.get(), NID_subject_alt_name));
}

TEST_F(CertProfileTest, KeyUsagesAndBasicConstraints) {
  EXPECT_EQ(X509_get_key_usage(ca_.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_key_usage(server_.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(server_.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

  ExtKeyUsagePtr eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(server_.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);

  BasicConstraintsPtr caConstraints(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca_.get(), NID_basic_constraints, nullptr, nullptr)));
  BasicConstraintsPtr serverConstraints(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(server_.get(), NID_basic_constraints, nullptr, nullptr)));
  ASSERT_TRUE(caConstraints && serverConstraints);
  EXPECT_NE(caConstraints->ca, 0);
  EXPECT_EQ(caConstraints->pathlen, nullptr);
  EXPECT_EQ(serverConstraints->ca, 0);
  EXPECT_EQ(X509_check_ca(ca_.get()), 1);
  EXPECT_EQ(X509_check_ca(server_.get()), 0);
}

TEST_F(CertProfileTest, KeyIdentifiersAreSHA256BasedAndLinkTheCertificates) {
  const ASN1_OCTET_STRING* caKeyId = X509_get0_subject_key_id(ca_.get());
  ASSERT_NE(caKeyId, nullptr);
  EXPECT_EQ(asn1Bytes(caKeyId), testing::sha256KeyId(ca_.get()));
  EXPECT_EQ(X509_get0_subject_key_id(server_.get()), nullptr);
  EXPECT_EQ(X509_get_ext_by_NID(ca_.get(), NID_authority_key_identifier, -1), -1);

  AuthorityKeyIdPtr authorityKeyId(
      static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(server_.get(), NID_authority_key_identifier, nullptr, nullptr)));
  ASSERT_TRUE(authorityKeyId);
  EXPECT_EQ(asn1Bytes(authorityKeyId->keyid), asn1Bytes(caKeyId));
  EXPECT_EQ(authorityKeyId->issuer, nullptr);
  EXPECT_EQ(authorityKeyId->serial, nullptr);
}

TEST_F(CertProfileTest, NamesVersionSignatureAndKeys) {
  struct Expect {
    X509* cert;
    const char* commonName;
  };
  for (const Expect& e : {Expect{ca_.get(), "Marvek Print Agent Local CA"}, Expect{server_.get(), "Marvek Print Agent"}}) {
    SCOPED_TRACE(e.commonName);
    const X509_NAME* subject = X509_get_subject_name(e.cert);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    const X509_NAME_ENTRY* org = X509_NAME_get_entry(subject, 0);
    const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(org)), NID_organizationName);
    EXPECT_EQ(asn1Bytes(X509_NAME_ENTRY_get_data(org)), "Marvek");
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    EXPECT_EQ(asn1Bytes(X509_NAME_ENTRY_get_data(cn)), e.commonName);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(e.cert), X509_get_subject_name(ca_.get())), 0);
    EXPECT_EQ(X509_get_version(e.cert), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(e.cert), NID_ecdsa_with_SHA256);
    char group[64] = {};
    EXPECT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(e.cert), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");

    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(e.cert), nullptr));
    EXPECT_LE(BN_num_bits(serial.get()), 128);
    EXPECT_GT(BN_num_bits(serial.get()), 64) << "a 128-bit random serial this short is vanishingly unlikely";
  }
  EXPECT_NE(testing::serialHex(ca_.get()), testing::serialHex(server_.get()));

  PKeyPtr serverKey = readKeyFile(paths_.keyFile);
  PKeyPtr caKey = readKeyFile(dir_.file("ca-key.pem"));
  ASSERT_TRUE(serverKey && caKey);
  EXPECT_EQ(X509_check_private_key(server_.get(), serverKey.get()), 1);
  EXPECT_EQ(X509_check_private_key(ca_.get(), caKey.get()), 1);
}

TEST_F(CertProfileTest, ValidityStartsAnHourEarlyAndLastsExactDays) {
  struct Expect {
    X509* cert;
    long days;
  };
  for (const Expect& e : {Expect{ca_.get(), 3650}, Expect{server_.get(), 825}}) {
    SCOPED_TRACE(e.days);
    const std::time_t notBefore = toTimeT(X509_get0_notBefore(e.cert));
    const std::time_t notAfter = toTimeT(X509_get0_notAfter(e.cert));
    EXPECT_GE(notBefore, before_ - kHour - 1);
    EXPECT_LE(notBefore, after_ - kHour + 1);
    EXPECT_EQ(notAfter - notBefore, e.days * kDay + kHour) << "both times come from one clock reading";
  }
  auto notAfter = CertNotAfter(paths_.certFile);
  ASSERT_TRUE(notAfter.ok()) << notAfter.error().text();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*notAfter), toTimeT(X509_get0_notAfter(server_.get())));
}

TEST_F(CertProfileTest, KeyFilesHoldOneSEC1BlockWithCurveAndPublicKey) {
  for (const std::string& path : {paths_.keyFile, dir_.file("ca-key.pem")}) {
    SCOPED_TRACE(path);
    const std::string pem = testing::fileBytes(path);
    EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos) << "exactly one block";

    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &der, &len), 1);
    const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    // ECPrivateKey { version 1, 32-byte key, [0] prime256v1, [1] uncompressed point }
    ASSERT_EQ(bytes.size(), 121u);
    EXPECT_EQ(bytes.substr(0, 7), std::string("\x30\x77\x02\x01\x01\x04\x20", 7));
    EXPECT_EQ(bytes.substr(39, 12), std::string("\xA0\x0A\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 12));
    EXPECT_EQ(bytes.substr(51, 6), std::string("\xA1\x44\x03\x42\x00\x04", 6));
  }
  for (const std::string& path : {paths_.certFile, paths_.caFile}) {
    const std::string pem = testing::fileBytes(path);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << path;
    EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos) << path;
  }
}

TEST_F(CertProfileTest, FilesAreOwnerOnlyAndFoldersPrivate) {
  for (const char* name : {"cert.pem", "key.pem", "ca.pem", "ca-key.pem"}) {
    struct stat st{};
    ASSERT_EQ(stat(dir_.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  const std::string nested = dir_.file("a/b/c");
  ASSERT_TRUE(EnsureLocalhostCert(nested, {}, false).ok());
  for (const std::string& folder : {dir_.file("a"), dir_.file("a/b"), nested}) {
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

}  // namespace
}  // namespace printagent::tls
