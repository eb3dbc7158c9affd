// The device key: the long-lived Ed25519 key that is this device's identity
// towards the broker and its peers, and its sealed store "identity.bin".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "trust/seal.hpp"

namespace zelk::identity {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

// An Ed25519 signing key (RFC 8032) built from its 32-byte seed. Immutable once
// built; the engine and the broker client share one through a
// std::shared_ptr<const DeviceKey> and only sign with it.
class DeviceKey {
 public:
  explicit DeviceKey(std::span<const std::uint8_t, kSeedBytes> seed);
  // A key from 32 bytes of the operating system's random source.
  static DeviceKey generate();

  DeviceKey(DeviceKey&&) noexcept = default;
  DeviceKey& operator=(DeviceKey&&) noexcept = default;

  const PublicKey& public_key() const { return public_; }
  // 64 lowercase hexadecimal digits, first byte first.
  std::string public_key_hex() const;
  // Deterministic Ed25519 signature of `message`.
  Signature sign(std::span<const std::uint8_t> message) const;
  // The 32 secret seed bytes, for sealing them at rest.
  std::span<const std::uint8_t> seed() const { return secret_.bytes().first(kSeedBytes); }

 private:
  SecretBuffer secret_;  // libsodium's form: seed, then public key
  PublicKey public_{};
};

// Why "identity.bin" could not be read or written.
struct IdentityStoreError {
  // Stands for the file-system error entirely.
  struct Io {
    OsError error;
  };
  // Unsealing or sealing failed.
  struct Seal {
    seal::SealError error;
  };
  // The unsealed content is not a 32-byte seed.
  struct Malformed {
    std::uint64_t length = 0;
  };

  std::variant<Io, Seal, Malformed> cause;

  std::string text() const;
  // The variant name and its payload in parentheses: "Malformed(31)".
  std::string debug() const;
};

// The key in the sealed file at `path`; nothing when the file does not exist.
Result<std::optional<DeviceKey>, IdentityStoreError> load_device_key(const std::filesystem::path& path);

// Seals the key's seed for this user or for the whole machine and replaces the
// file at `path` with the blob, creating its folder first. The blob goes to
// "<path>.tmp" beside it, is put on the disk and renamed over the file, so a
// failed write never costs the identity already there.
Result<void, IdentityStoreError> save_device_key(const std::filesystem::path& path, const DeviceKey& key,
                                                 seal::Scope scope);

}  // namespace zelk::identity
