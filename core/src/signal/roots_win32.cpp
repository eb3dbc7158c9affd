#include "signal/roots.hpp"

#include <openssl/x509.h>

#include "system/win32_support.hpp"

// After windows.h: wincrypt.h defines names that OpenSSL's headers use too.
#include <wincrypt.h>

namespace zelk::signal::wss {

Result<void> add_system_roots(SSL_CTX* context) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return fail(Error(system::win32::last_os_error()));
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read cannot be a root for it either
    // A root that is already there (the same certificate twice) is not an error.
    X509_STORE_add_cert(trusted, x509);
    X509_free(x509);
  }
  ::CertCloseStore(store, 0);
  return {};
}

}  // namespace zelk::signal::wss
