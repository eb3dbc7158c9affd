// Unattended access: the sealed record "unattended.bin" (the OPAQUE server
// set-up and the client's registration upload, never the password), the
// registration of a new password on this PC, and the server's side of a
// password login.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "json/errors.hpp"
#include "opaque/opaque.hpp"
#include "trust/seal.hpp"

namespace zelk::unattended {

// The record's parts are the password protocol's own types.
using opaque::Envelope;
using opaque::EnvelopeMode;
using opaque::KeyPair;
using opaque::RegistrationUpload;
using opaque::ServerSetup;

// The unattended-access record. The engine task holds at most one; the
// secret parts wipe themselves when it is dropped or replaced.
struct Unattended {
  ServerSetup setup;
  RegistrationUpload registration;
  bool ask_anyway = false;

  Unattended duplicate() const;

  friend bool operator==(const Unattended&, const Unattended&) = default;
};

// The record's compact JSON text (members in their fixed order, byte strings
// as arrays of numbers), in a buffer that wipes itself.
Result<SecretBuffer, json::Error> write_json(const Unattended& record);

// Reads the JSON text strictly: members in any order, unknown members
// ignored, every byte string of its exact length, public keys valid
// ristretto255 encodings and the private key a canonical scalar.
Result<Unattended, json::Error> read_json(std::string_view text);

// Why "unattended.bin" could not be read or written.
struct UnattendedStoreError {
  // Stands for the file-system error entirely.
  struct Io {
    OsError error;
  };
  // The sealing call failed.
  struct Seal {
    seal::SealError error;
  };
  // The JSON could not be read or written.
  struct Format {
    json::Error error;
  };

  std::variant<Io, Seal, Format> cause;

  std::string text() const;
  // The variant name and its payload in parentheses: "Seal(...)".
  std::string debug() const;
};

// The record in the sealed file at `path`; nothing when the file does not exist.
Result<std::optional<Unattended>, UnattendedStoreError> load_record(const std::filesystem::path& path);

// Seals the record's JSON for this user (or the machine when `machine`) and
// replaces the file at `path` through a sibling with the extension "tmp",
// creating the folder first. A failure leaves the previous file as it was.
Result<void, UnattendedStoreError> save_record(const std::filesystem::path& path, const Unattended& record,
                                               bool machine);

// ---------------------------------------------------------------------------
// Password and login

// The fewest characters (Unicode scalar values) a password may have.
inline constexpr std::size_t kMinPasswordChars = 8;

// Why a password could not be set or a login did not succeed.
struct LoginError {
  enum class Kind : std::uint8_t {
    TooShort,     // a password to be set is shorter than kMinPasswordChars
    NotAccepted,  // the proof was rejected: wrong password, or made for another context
    Malformed,    // a login message is not readable, or the step failed otherwise
  };

  Kind kind = Kind::Malformed;

  std::string text() const;

  friend bool operator==(const LoginError&, const LoginError&) = default;
};

// The password's length in characters, not bytes: TooShort below the minimum.
Result<void, LoginError> check_password(std::string_view password);

// Checks the password, makes a fresh server set-up and registers the password
// on it playing both roles, with Argon2id as the key stretching. Blocks for
// the whole stretching: run it on the blocking pool. The password is only
// read; the record holds no trace of it.
Result<Unattended, LoginError> register_password(const SecretBuffer& password, bool ask_anyway);

// What the first login step keeps for the last one. Owned by the engine task,
// which holds at most one; every secret in it is wiped when it is dropped.
class PendingLogin {
 public:
  PendingLogin(std::string context, opaque::ServerLoginState state)
      : context_(std::move(context)), state_(std::move(state)) {}

 private:
  friend Result<SecretBuffer, LoginError> login_finish(PendingLogin pending, std::span<const std::uint8_t> finish);

  std::string context_;  // the login binding both sides used
  opaque::ServerLoginState state_;
};

struct LoginStart {
  PendingLogin pending;
  opaque::Ke2 response{};  // 320 bytes for the viewer
};

// The server's answer to the viewer's 96-byte first message under `context`
// (the login binding, viewer's fingerprint first). Bytes after the first 96
// are not examined.
Result<LoginStart, LoginError> login_start(const Unattended& record, std::span<const std::uint8_t> first_message,
                                           std::string context);

// Checks the viewer's 64-byte finish message (in constant time) and gives the
// 64-byte session key. Consumes the pending login whatever the outcome.
Result<SecretBuffer, LoginError> login_finish(PendingLogin pending, std::span<const std::uint8_t> finish);

// The viewer's side of the same login, with the same protocol settings as the
// registration above, so that a password set on a host is the one it proves.

struct ClientLoginStart {
  opaque::ClientLoginState state;  // kept until the host's response
  opaque::Ke1 request{};           // the 96-byte first message
};

// Refuses a password that no host could have registered (TooShort), else
// starts the login. Cheap: no key stretching yet.
Result<ClientLoginStart, LoginError> client_login_start(const SecretBuffer& password);

// The 64-byte finish message for the host's response under `context` (the
// login binding, viewer's fingerprint first). NotAccepted for a wrong password
// or a response made for another context. Consumes the state. Blocks for the
// Argon2id stretching: run it on the blocking pool.
Result<opaque::Ke3, LoginError> client_login_finish(opaque::ClientLoginState state,
                                                   std::span<const std::uint8_t> response, std::string_view context);

}  // namespace zelk::unattended
