// The DTLS certificate a host makes for each session request: a fresh ECDSA
// P-256 key and a self-signed certificate over it, in the PEM form the peer
// connection takes. OpenSSL stays inside this module.
#pragma once

#include <string>

#include "base/error.hpp"
#include "transport/peer.hpp"

namespace zelk::transport::webrtc {

// A new key pair and its self-signed certificate, valid from a day ago for 30
// days. Fails with `Certificate` and OpenSSL's reason. Pure computation, safe
// from any thread.
Result<DtlsCertificate, TransportError> generate_certificate();

}  // namespace zelk::transport::webrtc
