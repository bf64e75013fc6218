// Ownership of OpenSSL objects and OpenSSL failures as error values.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::tls {

// Frees an OpenSSL object with its matching _free function.
template <auto freeFn>
struct OpenSSLFree {
  template <class T>
  void operator()(T* object) const {
    freeFn(object);
  }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OpenSSLFree<ASN1_TIME_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OpenSSLFree<ASN1_STRING_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSSLFree<ASN1_BIT_STRING_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSSLFree<ASN1_OCTET_STRING_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpenSSLFree<GENERAL_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLFree<GENERAL_NAMES_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLFree<X509_EXTENSION_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpenSSLFree<EXTENDED_KEY_USAGE_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpenSSLFree<BASIC_CONSTRAINTS_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, OpenSSLFree<AUTHORITY_KEYID_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OpenSSLFree<OSSL_ENCODER_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpenSSLFree<OSSL_DECODER_CTX_free>>;

// "<context>: <reason>" from the oldest entry of OpenSSL's error queue, which
// names the first thing that went wrong; the queue is emptied so a later
// failure never reports a stale reason.
base::Error opensslError(std::string_view context);

// A read-only memory BIO over text; null when OpenSSL cannot take its size.
BioPtr memoryBio(std::string_view text);

// Bytes of an ASN.1 string as a std::string.
std::string asn1Bytes(const ASN1_STRING* text);

// A pass phrase callback that always refuses. Every key read passes it: the
// agent runs unattended, and OpenSSL's default would ask on the terminal and
// wait there.
int refusePassPhrase(char* buf, int size, int rwflag, void* userdata);

}  // namespace printagent::tls
