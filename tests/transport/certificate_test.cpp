// The host's per-request DTLS certificate: a fresh ECDSA P-256 key each time,
// self-signed (the peer connection's offer with it: transport/peer_test).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "transport/certificate.hpp"

namespace zelk::transport::webrtc {
namespace {

// Owns the parsed certificate and key and frees each with its OpenSSL free function. Either one
// stays null when its PEM text fails to parse.
struct Parsed {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Parsed parse(const DtlsCertificate& certificate) {
  Parsed parsed;
  // Reads the PEM straight from the string's memory; the BIO is freed right after the read, since
  // the parsed object stands on its own.
  BIO* cert_bio = BIO_new_mem_buf(certificate.certificate_pem.data(), static_cast<int>(certificate.certificate_pem.size()));
  parsed.cert.reset(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certificate.private_key_pem.data(), static_cast<int>(certificate.private_key_pem.size()));
  parsed.key.reset(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
  BIO_free(key_bio);
  return parsed;
}

TEST(Certificate, EachIsAFreshSelfSignedP256Certificate) {
  auto first = generate_certificate();
  auto second = generate_certificate();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  const Parsed parsed = parse(*first);
  ASSERT_TRUE(parsed.cert && parsed.key);
  // The private key must be the one whose public half the certificate carries.
  EXPECT_EQ(X509_check_private_key(parsed.cert.get(), parsed.key.get()), 1);
  EXPECT_EQ(X509_verify(parsed.cert.get(), parsed.key.get()), 1);  // signed by its own key
  EXPECT_TRUE(EVP_PKEY_is_a(parsed.key.get(), "EC"));
  char group[64] = {};
  std::size_t group_size = 0;
  // Reads the curve name into a zeroed buffer; prime256v1 is OpenSSL's name for P-256.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(parsed.key.get(), "group", group, sizeof group, &group_size), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The validity window must contain the present, with notBefore already past and notAfter still
  // ahead.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(parsed.cert.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(parsed.cert.get())), 0);
  // Two calls must give different certificates and different keys, not one pair handed out twice.
  EXPECT_NE(pem_certificate_fingerprint(first->certificate_pem), pem_certificate_fingerprint(second->certificate_pem));
  EXPECT_NE(first->private_key_pem.view(), second->private_key_pem.view());
}

}  // namespace
}  // namespace zelk::transport::webrtc
