/*
 * Makes a fresh EC P-256 key, builds a self-signed X.509 certificate over it, and returns both as
 * PEM text, the key inside a SecretBuffer. Each OpenSSL object is held by a unique_ptr with the
 * Free deleter, so every early return frees what was made so far. Each failing step goes through
 * failed, which attaches OpenSSL's queued reason and empties the queue. pem_text renders one
 * object into a memory BIO, copies the text out and wipes the BIO's buffer.
 */
#include "transport/certificate.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace zelk::transport::webrtc {
namespace {

// One deleter overloaded for all three OpenSSL types, so each alias below frees its object with
// the matching OpenSSL call.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// The step that failed, with OpenSSL's own reason when it left one.
TransportError failed(std::string_view step) {
  std::string cause(step);
  // Only the oldest queued error is reported; the clear below drops the rest so a later failure
  // does not show a stale reason.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256] = {};
    ERR_error_string_n(code, reason, sizeof reason);
    cause += ": ";
    cause += reason;
  }
  ERR_clear_error();
  return TransportError::Certificate{std::move(cause)};
}

// The PEM text a write into a memory BIO produced; the BIO's buffer is wiped
// before it is freed, since it may hold the private key.
template <class Write>
Result<SecretBuffer, TransportError> pem_text(Write write, std::string_view step) {
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio) return fail(failed("no memory for the PEM text"));
  if (write(bio.get()) != 1) return fail(failed(step));
  char* data = nullptr;
  // The returned pointer aims into the BIO's own buffer, which is freed with the BIO, so the text
  // is copied into the SecretBuffer before the wipe; an empty write counts as a failure.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return fail(failed(step));
  SecretBuffer out(std::string_view(data, static_cast<std::size_t>(size)));
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return out;
}

}  // namespace

Result<DtlsCertificate, TransportError> generate_certificate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(failed("key generation"));

  Cert cert(X509_new());
  if (!cert) return fail(failed("no memory for the certificate"));
  X509* x = cert.get();
  // A random positive serial, as WebRTC stacks make them: two certificates of
  // one device never share one.
  unsigned char serial[8] = {};
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(failed("random serial"));
  // Clearing the top bit of the most significant byte keeps the value below 2^63, e.g. a first
  // byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7f;
  std::uint64_t serial_value = 0;
  // Big-endian fold: serial[0] becomes the top byte of the 64-bit value.
  for (const unsigned char b : serial) serial_value = (serial_value << 8) | b;
  constexpr long kDay = 24L * 3600L;
  X509_NAME* name = X509_get_subject_name(x);
  // Version 2 is X.509 v3 (the field counts from zero); validity runs from one day before now to
  // 30 days after, 31 days in all; issuer is set to the subject name, which makes the certificate
  // self-signed.
  if (X509_set_version(x, 2) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial_value) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), -kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 30 * kDay) == nullptr || X509_set_pubkey(x, key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk-remote"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1) {
    return fail(failed("certificate fields"));
  }
  // X509_sign returns the signature length, so zero or less is a failure.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return fail(failed("certificate signing"));

  auto certificate = pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, x); }, "certificate PEM");
  if (!certificate) return fail(std::move(certificate.error()));
  auto private_key = pem_text(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      "key PEM");
  if (!private_key) return fail(std::move(private_key.error()));
  // Only the key stays in a SecretBuffer; the certificate PEM is copied into a plain string.
  return DtlsCertificate{std::string(certificate->view()), std::move(*private_key)};
}

}  // namespace zelk::transport::webrtc
