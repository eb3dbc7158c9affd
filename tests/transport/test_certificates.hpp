// Self-signed ECDSA P-256 certificates for the peer-connection tests, valid
// for a hundred years, with their keys and their SHA-256 fingerprints.
#pragma once

#include <string_view>

namespace zelk::transport::webrtc::testing {

inline constexpr std::string_view kHostCertificatePem = R"pem(-----BEGIN CERTIFICATE-----
MIIBiDCCAS+gAwIBAgIUVXzdRzeMxxmSLv2s4N8tjUMaV9kwCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwOemVsay10ZXN0LWhvc3QwIBcNMjYxMjE0MTc0OTA4WhgPMjEy
NjExMjAxNzQ5MDhaMBkxFzAVBgNVBAMMDnplbGstdGVzdC1ob3N0MFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAE6ZV/8bso56WWKSDLH41PM5eF7vs6IMiqFtCCUtdx
o0Bmznm1erfCyvt8ifX2DBt0HtTF+U0Feis/0GJN6AKrbaNTMFEwHQYDVR0OBBYE
FE0+3SuuI3Z8etlh/OoRdiFLT672MB8GA1UdIwQYMBaAFE0+3SuuI3Z8etlh/OoR
diFLT672MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgaZn1Qosy
PppWO94rvO38jBspHgTHNhv3QMBhBGi4ZZsCIGWdeZrXmSAeVrx0H2XIcYXgP9DC
Knll6ceNeuadWDYA
-----END CERTIFICATE-----
)pem";
inline constexpr std::string_view kHostKeyPem = R"pem(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgsQcS1Al+OCXyyqcV
sG8MA00Wnao0T9ssti+COa3IMiehRANCAATplX/xuyjnpZYpIMsfjU8zl4Xu+zog
yKoW0IJS13GjQGbOebV6t8LK+3yJ9fYMG3Qe1MX5TQV6Kz/QYk3oAqtt
-----END PRIVATE KEY-----
)pem";
inline constexpr std::string_view kHostFingerprint = "F3C4DEA123F6910D376DAE6D525F23214227257F15AA70315651A0534D02472C";

inline constexpr std::string_view kOtherCertificatePem = R"pem(-----BEGIN CERTIFICATE-----
MIIBijCCATGgAwIBAgIUX6mAt2F+9tyMd7H9mQTTnFjH/IowCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPemVsay10ZXN0LW90aGVyMCAXDTI2MTIxNDE3NDkwOFoYDzIx
MjYxMTIwMTc0OTA4WjAaMRgwFgYDVQQDDA96ZWxrLXRlc3Qtb3RoZXIwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAQq85tA1iLRz3392rTYiNsgMe1NsmtDvNRjfshV
zlDQEI3Z5b11/jGDAGlWYsaX1U4T158IFFyi9PwMAIx3V1a6o1MwUTAdBgNVHQ4E
FgQUENQeyP+LnVMu8eZD8FtAiccszHYwHwYDVR0jBBgwFoAUENQeyP+LnVMu8eZD
8FtAiccszHYwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiBA6eq8
noFhGU+ZZb32i5/RCf8UteAFUVM+ddkngCiFTgIgDw/98fypTGYFRSrdMpvf/D6a
h54NqF3PYNnOb9ShWVc=
-----END CERTIFICATE-----
)pem";
inline constexpr std::string_view kOtherKeyPem = R"pem(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnOztPzEjGYVEWFhP
TlQpN92dGUUv/U2rR3lR2pynPtWhRANCAAQq85tA1iLRz3392rTYiNsgMe1NsmtD
vNRjfshVzlDQEI3Z5b11/jGDAGlWYsaX1U4T158IFFyi9PwMAIx3V1a6
-----END PRIVATE KEY-----
)pem";
inline constexpr std::string_view kOtherFingerprint = "4A77288B78B418358ABE8C38CE4D430F257487750C8882751B0DBA9D5F132831";

}  // namespace zelk::transport::webrtc::testing
