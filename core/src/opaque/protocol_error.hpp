// The failure of a step of the password protocol.
#pragma once

#include <string>

namespace zelk::opaque {

struct ProtocolError {
  enum class Kind {
    Malformed,             // a message has the wrong length
    InvalidPoint,          // not a ristretto255 encoding, or the identity element
    InvalidInput,          // the OPRF input maps to the identity element
    DeriveKeyPair,         // no non-zero scalar could be derived from the seed
    TooLong,               // context or identity longer than 65535 bytes
    OutputTooLong,         // more output asked of HKDF or expand_message_xmd than they give
    EnvelopeRecovery,      // client: the envelope does not open (wrong password)
    ServerAuthentication,  // client: the server's MAC does not verify
    ClientAuthentication,  // server: the client's MAC does not verify
    Stretch,               // the key-stretching function failed (out of memory)
  };

  Kind kind = Kind::Malformed;

  std::string text() const;
  // True for the failures by which the protocol rejects a login (wrong
  // password or a proof for another context); everything else is malformed input.
  bool is_invalid_login() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

}  // namespace zelk::opaque
