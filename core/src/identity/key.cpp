/*
 * Holds a device signing key derived from a 32-byte seed with libsodium's seeded Ed25519 key pair,
 * and stores only that seed. Saving seals the seed with seal::protect and writes it through a
 * ".tmp" sibling. Loading reads the file under a size cap, unseals it and checks that exactly
 * kSeedBytes came back. Every constructor calls ensure_sodium before touching libsodium.
 */
#include "identity/key.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/sodium.hpp"
#include "base/variant.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"

namespace zelk::identity {
namespace {

// A sealed 32-byte key is well under a kilobyte on either platform; a larger
// file is not one this program wrote.
constexpr std::uint64_t kMaxIdentityFileBytes = 64 * 1024;

}  // namespace

// The secret key buffer is sized to libsodium's full secret key, which is larger than the seed it
// is derived from.
DeviceKey::DeviceKey(std::span<const std::uint8_t, kSeedBytes> seed) : secret_(crypto_sign_SECRETKEYBYTES) {
  ensure_sodium();
  ::crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

DeviceKey DeviceKey::generate() {
  ensure_sodium();
  // The random seed is kept in a SecretBuffer, not a plain array, until the key is derived from
  // it.
  SecretBuffer seed(kSeedBytes);
  ::randombytes_buf(seed.data(), seed.size());
  return DeviceKey(std::span<const std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes));
}

std::string DeviceKey::public_key_hex() const {
  // sodium_bin2hex writes a terminating NUL, so the buffer needs room for two digits per byte plus
  // one. pop_back then drops the NUL, leaving exactly kPublicKeyBytes * 2 lower-case hex digits.
  std::string hex(kPublicKeyBytes * 2 + 1, '\0');
  ::sodium_bin2hex(hex.data(), hex.size(), public_.data(), public_.size());
  hex.pop_back();
  return hex;
}

Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
  // The signature is detached: the message is not copied into it. The signature length output is
  // passed as null because the Signature type fixes its size.
  Signature signature{};
  ::crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

// User-facing wording. debug() names the same cause by its variant instead.
std::string IdentityStoreError::text() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return e.error.text(); },
                        [](const Seal& e) {
                          return fmt::format("the sealed identity could not be opened: {}", e.error.text());
                        },
                        [](const Malformed& e) {
                          // The length reported is that of the unsealed content, not of the file
                          // on disk.
                          return fmt::format("the identity file holds {} bytes, not a 32-byte key", e.length);
                        },
                    },
                    cause);
}

std::string IdentityStoreError::debug() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return fmt::format("Io({})", e.error.text()); },
                        [](const Seal& e) { return fmt::format("Seal({})", e.error.text()); },
                        [](const Malformed& e) { return fmt::format("Malformed({})", e.length); },
                    },
                    cause);
}

Result<std::optional<DeviceKey>, IdentityStoreError> load_device_key(const std::filesystem::path& path) {
  auto blob = system::plain_file::read_all(path, kMaxIdentityFileBytes);
  if (!blob) {
    // A missing file means no identity has been saved yet. It yields an empty optional, not an
    // error, while every other read failure is Io.
    if (system::plain_file::not_found(blob.error())) return std::optional<DeviceKey>();
    return fail(IdentityStoreError{IdentityStoreError::Io{std::move(blob.error())}});
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
  auto seed = seal::unprotect(bytes);
  if (!seed) return fail(IdentityStoreError{IdentityStoreError::Seal{std::move(seed.error())}});
  // A seal that opens but holds the wrong number of bytes is rejected before it can reach the
  // fixed-size span below.
  if (seed->size() != kSeedBytes) {
    return fail(IdentityStoreError{IdentityStoreError::Malformed{seed->size()}});
  }
  return std::optional<DeviceKey>(DeviceKey(std::span<const std::uint8_t, kSeedBytes>(seed->data(), kSeedBytes)));
}

Result<void, IdentityStoreError> save_device_key(const std::filesystem::path& path, const DeviceKey& key,
                                                 seal::Scope scope) {
  // A bare file name has no parent, so no folder is created for it.
  if (const auto folder = path.parent_path(); !folder.empty()) {
    if (auto made = system::fs::create_dir_all(folder); !made) {
      return fail(IdentityStoreError{IdentityStoreError::Io{std::move(made.error())}});
    }
  }
  auto blob = seal::protect(key.seed(), scope);
  if (!blob) return fail(IdentityStoreError{IdentityStoreError::Seal{std::move(blob.error())}});
  // The staging file is the target path with ".tmp" appended, in the same folder, and it is handed
  // to replace_whole together with the target.
  auto temp = path;
  temp += ".tmp";
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (auto written = system::plain_file::replace_whole(path, temp, bytes); !written) {
    return fail(IdentityStoreError{IdentityStoreError::Io{std::move(written.error())}});
  }
  return {};
}

}  // namespace zelk::identity
