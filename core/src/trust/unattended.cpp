/*
 * Holds the unattended-access record and drives password registration and login over it. The
 * record is an OPAQUE server setup, a client's registration upload and an ask_anyway flag. On disk
 * it is JSON whose byte strings are arrays of integers, sealed with seal::protect for user or
 * machine scope and written through a temporary file. load_record reverses this: it unseals, then
 * parses with field-by-field readers that also check points and scalars. register_password runs
 * both halves of OPAQUE registration locally to build a record. login_start and login_finish are
 * the server side of a login, client_login_start and client_login_finish the client side, and
 * protocol failures are folded into LoginError kinds.
 */
#include "trust/unattended.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/sodium.hpp"
#include "base/variant.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "opaque/oprf.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"
#include "system/utf.hpp"

namespace zelk::unattended {
namespace {

// The sealed record is a few hundred bytes of JSON; a larger file is not one
// this program wrote.
constexpr std::uint64_t kMaxRecordFileBytes = 64 * 1024;

using Point = opaque::PublicKey;
constexpr std::size_t kPointBytes = opaque::kPublicKeyBytes;
constexpr std::size_t kScalarBytes = opaque::kPrivateKeyBytes;
using opaque::kMacBytes;
using opaque::kMaskingKeyBytes;
using opaque::kNonceBytes;
using opaque::kSeedBytes;

// Each name's position is its EnvelopeMode value: write_record indexes by the mode and read_mode
// casts the index back.
constexpr std::array<std::string_view, 2> kModeNames = {"Internal", "Zero"};

// ---------------------------------------------------------------------------
// Writing

void write_bytes(json::Writer& w, std::span<const std::uint8_t> bytes) {
  w.begin_array();
  for (const std::uint8_t b : bytes) w.value(b);
  w.end_array();
}

// The member names written here are the ones read_setup, read_upload and read_json require.
void write_record(json::Writer& w, const Unattended& r) {
  const ServerSetup& s = r.setup;
  const RegistrationUpload& u = r.registration;
  w.begin_object();
  w.key("setup").begin_object();
  w.key("oprf_seed");
  write_bytes(w, s.oprf_seed.bytes());
  w.key("keypair").begin_object();
  w.key("pk");
  write_bytes(w, s.keypair.pk);
  w.key("sk");
  write_bytes(w, s.keypair.sk.bytes());
  w.end_object();
  w.key("dummy_pk");
  write_bytes(w, s.dummy_pk);
  w.end_object();
  w.key("registration").begin_object();
  w.key("envelope").begin_object();
  w.member("mode", kModeNames[static_cast<std::size_t>(u.envelope.mode)]);
  w.key("nonce");
  write_bytes(w, u.envelope.nonce);
  w.key("hmac");
  write_bytes(w, u.envelope.hmac);
  w.end_object();
  w.key("masking_key");
  write_bytes(w, u.masking_key.bytes());
  w.key("client_s_pk");
  write_bytes(w, u.client_s_pk);
  w.end_object();
  w.member("ask_anyway", r.ask_anyway);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Reading

template <std::size_t N>
Result<std::array<std::uint8_t, N>, json::Error> read_bytes(const json::Value& v) {
  // Reads an array of N elements, each one through read_integer<uint8_t>.
  return json::array_of<N>([](const json::Value& e) { return json::read_integer<std::uint8_t>(e); })(v);
}

Result<Point, json::Error> read_point(const json::Value& v) {
  auto bytes = read_bytes<kPointBytes>(v);
  if (!bytes) return bytes;
  // Only an encoding libsodium accepts as a ristretto255 point passes; anything else fails at the
  // value's position.
  if (::crypto_core_ristretto255_is_valid_point(bytes->data()) != 1) {
    return fail(json::Error(json::ErrorKind::Custom, "invalid ristretto255 point", v.position()));
  }
  return bytes;
}

// A secret byte string: the parsed array is wiped once it is copied out.
template <std::size_t N>
Result<SecretBuffer, json::Error> read_secret_bytes(const json::Value& v) {
  auto bytes = read_bytes<N>(v);
  if (!bytes) return fail(std::move(bytes.error()));
  SecretBuffer out(*bytes);
  // The parsed copy on the stack is wiped once the SecretBuffer holds the bytes.
  wipe(bytes->data(), bytes->size());
  return out;
}

Result<SecretBuffer, json::Error> read_scalar(const json::Value& v) {
  auto sk = read_secret_bytes<kScalarBytes>(v);
  if (!sk) return sk;
  // A scalar must be in canonical form; a non-canonical one is refused even when its bytes parse.
  if (!opaque::is_canonical_scalar(sk->bytes())) {
    return fail(json::Error(json::ErrorKind::Custom, "invalid ristretto255 scalar", v.position()));
  }
  return sk;
}

Result<EnvelopeMode, json::Error> read_mode(const json::Value& v) {
  auto variant = json::read_variant(v, kModeNames, "enum EnvelopeMode");
  if (!variant) return fail(std::move(variant.error()));
  // The mode must be a bare name with no payload.
  if (auto unit = variant->unit(); !unit) return fail(std::move(unit.error()));
  return static_cast<EnvelopeMode>(variant->index);
}

Result<KeyPair, json::Error> read_keypair(const json::Value& v) {
  json::ObjectReader r(v, "struct KeyPair");
  KeyPair k;
  // Each field is read by its reader, and finish yields k or the reader's error.
  k.pk = r.required("pk", read_point);
  k.sk = r.required("sk", read_scalar);
  return r.finish(std::move(k));
}

Result<ServerSetup, json::Error> read_setup(const json::Value& v) {
  json::ObjectReader r(v, "struct ServerSetup");
  ServerSetup s;
  // The seed here, and the secret key through read_scalar, go through read_secret_bytes, so their
  // parsed arrays are wiped.
  s.oprf_seed = r.required("oprf_seed", read_secret_bytes<kSeedBytes>);
  s.keypair = r.required("keypair", read_keypair);
  s.dummy_pk = r.required("dummy_pk", read_point);
  return r.finish(std::move(s));
}

Result<Envelope, json::Error> read_envelope(const json::Value& v) {
  json::ObjectReader r(v, "struct Envelope");
  Envelope e;
  e.mode = r.required("mode", read_mode);
  e.nonce = r.required("nonce", read_bytes<kNonceBytes>);
  e.hmac = r.required("hmac", read_bytes<kMacBytes>);
  return r.finish(std::move(e));
}

Result<RegistrationUpload, json::Error> read_upload(const json::Value& v) {
  json::ObjectReader r(v, "struct RegistrationUpload");
  RegistrationUpload u;
  u.envelope = r.required("envelope", read_envelope);
  u.masking_key = r.required("masking_key", read_secret_bytes<kMaskingKeyBytes>);
  u.client_s_pk = r.required("client_s_pk", read_point);
  return r.finish(std::move(u));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The protocol's own rejection of a proof is a wrong password (or another
// context); anything else it refuses is a message that cannot be used.
LoginError login_error(const opaque::ProtocolError& e) {
  return LoginError{e.is_invalid_login() ? LoginError::Kind::NotAccepted : LoginError::Kind::Malformed};
}

}  // namespace

Unattended Unattended::duplicate() const {
  // Each part is copied through its own duplicate.
  return Unattended{.setup = setup.duplicate(), .registration = registration.duplicate(), .ask_anyway = ask_anyway};
}

Result<SecretBuffer, json::Error> write_json(const Unattended& record) {
  // Room for the largest text up front, so no reallocation leaves a copy of
  // the secret numbers behind unwiped.
  std::string text;
  text.reserve(4096);
  json::Writer w(text);
  write_record(w, record);
  auto done = w.finish();
  // The text is copied and the string wiped before the writer's result is checked, so a failed
  // write leaves no copy either.
  SecretBuffer out{std::string_view(text)};
  wipe(text.data(), text.size());
  if (!done) return fail(std::move(done.error()));
  return out;
}

Result<Unattended, json::Error> read_json(std::string_view text) {
  // libsodium is set up before read_point and read_scalar call into it.
  ensure_sodium();
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  json::ObjectReader r(*value, "struct Unattended");
  Unattended record;
  record.setup = r.required("setup", read_setup);
  record.registration = r.required("registration", read_upload);
  // ask_anyway must be a JSON boolean.
  record.ask_anyway = r.required<bool>("ask_anyway");
  return r.finish(std::move(record));
}

std::string UnattendedStoreError::text() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return e.error.text(); },
                        [](const Seal& e) {
                          return fmt::format("the sealed record could not be opened: {}", e.error.text());
                        },
                        [](const Format& e) { return fmt::format("the record is not readable: {}", e.error.text()); },
                    },
                    cause);
}

std::string UnattendedStoreError::debug() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return fmt::format("Io({})", e.error.text()); },
                        [](const Seal& e) { return fmt::format("Seal({})", e.error.text()); },
                        [](const Format& e) { return fmt::format("Format({})", e.error.text()); },
                    },
                    cause);
}

Result<std::optional<Unattended>, UnattendedStoreError> load_record(const std::filesystem::path& path) {
  auto blob = system::plain_file::read_all(path, kMaxRecordFileBytes);
  if (!blob) {
    // A missing file means no record, which is not an error.
    if (system::plain_file::not_found(blob.error())) return std::optional<Unattended>();
    return fail(UnattendedStoreError{UnattendedStoreError::Io{std::move(blob.error())}});
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
  // The file is unsealed first and parsed second, and each failure is tagged with the stage it
  // came from.
  auto text = seal::unprotect(bytes);
  if (!text) return fail(UnattendedStoreError{UnattendedStoreError::Seal{std::move(text.error())}});
  auto record = read_json(text->view());
  if (!record) return fail(UnattendedStoreError{UnattendedStoreError::Format{std::move(record.error())}});
  return std::optional<Unattended>(std::move(*record));
}

Result<void, UnattendedStoreError> save_record(const std::filesystem::path& path, const Unattended& record,
                                               bool machine) {
  if (const auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = system::fs::create_dir_all(folder); !made) {
      return fail(UnattendedStoreError{UnattendedStoreError::Io{std::move(made.error())}});
    }
  }
  auto text = write_json(record);
  if (!text) return fail(UnattendedStoreError{UnattendedStoreError::Format{std::move(text.error())}});
  // The machine flag picks the sealing scope. On Linux, machine scope is refused to any account
  // other than the key's owner.
  auto blob = seal::protect(text->bytes(), seal::scope_for(machine));
  if (!blob) return fail(UnattendedStoreError{UnattendedStoreError::Seal{std::move(blob.error())}});
  auto temp = path;
  // The temporary file is the path with its last extension replaced by tmp, so record.dat gives
  // record.tmp.
  temp.replace_extension("tmp");
  const std::string_view sealed(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (auto written = system::plain_file::replace_whole(path, temp, sealed); !written) {
    return fail(UnattendedStoreError{UnattendedStoreError::Io{std::move(written.error())}});
  }
  return {};
}

std::string LoginError::text() const {
  switch (kind) {
    case Kind::TooShort:
      return fmt::format("the password needs at least {} characters", kMinPasswordChars);
    case Kind::NotAccepted:
      return "the password was not accepted";
    case Kind::Malformed:
      break;
  }
  // Malformed, and any value outside the three kinds, falls through to this text.
  return "malformed login message";
}

Result<void, LoginError> check_password(std::string_view password) {
  // Counts Unicode scalar values, not bytes: "é" counts once although UTF-8 spends two bytes on
  // it.
  if (system::utf::scalar_count(password) < kMinPasswordChars) return fail(LoginError{LoginError::Kind::TooShort});
  return {};
}

Result<Unattended, LoginError> register_password(const SecretBuffer& password, bool ask_anyway) {
  if (auto ok = check_password(password.view()); !ok) return fail(ok.error());
  const auto credential = bytes_of(opaque::kCredentialIdentifier);
  // A new server setup is generated for each call. Both halves of registration run here, and only
  // the setup and upload are kept, never the password.
  ServerSetup setup = ServerSetup::generate();
  auto request = opaque::client_registration_start(password.bytes());
  if (!request) return fail(login_error(request.error()));
  auto response = opaque::server_registration_response(setup, request->request, credential);
  if (!response) return fail(login_error(response.error()));
  // The export key is of no use here; it is wiped with `finished`.
  auto finished = opaque::client_registration_finish(std::move(request->state), *response, opaque::Identities{},
                                                     opaque::argon2id_stretch);
  if (!finished) return fail(login_error(finished.error()));
  return Unattended{.setup = std::move(setup), .registration = std::move(finished->record), .ask_anyway = ask_anyway};
}

Result<LoginStart, LoginError> login_start(const Unattended& record, std::span<const std::uint8_t> first_message,
                                           std::string context) {
  // An oversized context is refused before the protocol starts.
  if (context.size() > opaque::kMaxContextBytes) return fail(LoginError{LoginError::Kind::Malformed});
  auto started = opaque::server_login_start(record.setup, record.registration, first_message,
                                            bytes_of(opaque::kCredentialIdentifier), bytes_of(context),
                                            opaque::Identities{});
  if (!started) return fail(login_error(started.error()));
  // The context and server state are kept together for login_finish, which consumes them.
  return LoginStart{.pending = PendingLogin(std::move(context), std::move(started->state)),
                    .response = started->ke2};
}

Result<SecretBuffer, LoginError> login_finish(PendingLogin pending, std::span<const std::uint8_t> finish) {
  // Taken apart here so that its secrets are gone when this returns, whatever
  // the outcome.
  PendingLogin taken = std::move(pending);
  // The same context bound as in login_start.
  if (taken.context_.size() > opaque::kMaxContextBytes) return fail(LoginError{LoginError::Kind::Malformed});
  auto key = opaque::server_login_finish(std::move(taken.state_), finish);
  if (!key) return fail(login_error(key.error()));
  // The key that server_login_finish yields is returned.
  return std::move(*key);
}

Result<ClientLoginStart, LoginError> client_login_start(const SecretBuffer& password) {
  if (auto ok = check_password(password.view()); !ok) return fail(ok.error());
  auto started = opaque::client_login_start(password.bytes());
  if (!started) return fail(login_error(started.error()));
  // The state stays with the caller for client_login_finish, and the request goes to the server.
  return ClientLoginStart{.state = std::move(started->state), .request = started->ke1};
}

Result<opaque::Ke3, LoginError> client_login_finish(opaque::ClientLoginState state,
                                                   std::span<const std::uint8_t> response, std::string_view context) {
  // The same context bound as login_start, so both sides refuse the same contexts.
  if (context.size() > opaque::kMaxContextBytes) return fail(LoginError{LoginError::Kind::Malformed});
  // The session and export keys are of no use to the viewer: they are wiped
  // with `finished`.
  auto finished = opaque::client_login_finish(std::move(state), response, bytes_of(context), opaque::Identities{},
                                              opaque::argon2id_stretch);
  if (!finished) return fail(login_error(finished.error()));
  // Only the final message is returned; it is what login_finish takes as its input.
  return finished->ke3;
}

}  // namespace zelk::unattended
