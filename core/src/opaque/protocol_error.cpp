/*
 * Turns each ProtocolError kind into an English message and singles out the authentication
 * failures that amount to a rejected login.
 */
#include "opaque/protocol_error.hpp"

namespace zelk::opaque {

std::string ProtocolError::text() const {
  switch (kind) {
    case Kind::Malformed: return "a protocol message has the wrong length";
    case Kind::InvalidPoint: return "a protocol message holds an invalid group element";
    case Kind::InvalidInput: return "the input maps to the identity element";
    case Kind::DeriveKeyPair: return "no key pair could be derived from the seed";
    case Kind::TooLong: return "the context or an identity is longer than 65535 bytes";
    case Kind::OutputTooLong: return "more key material was asked for than the function gives";
    case Kind::EnvelopeRecovery: return "the envelope could not be opened";
    case Kind::ServerAuthentication: return "the server could not be authenticated";
    case Kind::ClientAuthentication: return "the client could not be authenticated";
    case Kind::Stretch: return "the password could not be stretched";
  }
  // Reached only for a kind value outside the listed enumerators, such as one cast from an
  // integer.
  return "unknown protocol error";
}

// Only the three authentication outcomes count; length, point, derivation and stretching errors
// are not login rejections.
bool ProtocolError::is_invalid_login() const {
  return kind == Kind::EnvelopeRecovery || kind == Kind::ServerAuthentication ||
         kind == Kind::ClientAuthentication;
}

}  // namespace zelk::opaque
