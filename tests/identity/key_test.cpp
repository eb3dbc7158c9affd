/*
 * Tests DeviceKey, an Ed25519 signing key made from a 32-byte seed, and the sealed identity file
 * that stores it. Known-answer vectors read from a JSON file check the public key, its hex form,
 * the kept seed and the signatures, and libsodium verifies each signature on its own. The store
 * fixture points the sealing keys at a fresh temporary folder before each test and clears that
 * setting after it. The store tests then cover a missing file, saving in user and machine scope,
 * errors for wrong content and for file-system trouble, and a save through a temporary file that
 * leaves the old identity in place when it fails.
 */
#include "identity/key.hpp"

#include <sodium.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "trust/seal_linux.hpp"

namespace zelk::identity {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.empty()) return {};  // libsodium takes no null buffer
  // Sized for whole digit pairs, then trimmed to the count libsodium reports; for example 64 hex
  // digits give 32 bytes.
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t len = 0;
  EXPECT_EQ(::sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0);
  out.resize(len);
  return out;
}

std::span<const std::uint8_t, kSeedBytes> seed_of(const std::vector<std::uint8_t>& bytes) {
  // The vector must hold at least kSeedBytes bytes; the span views its first kSeedBytes and copies
  // nothing.
  return std::span<const std::uint8_t, kSeedBytes>(bytes.data(), kSeedBytes);
}

struct Vector {
  std::string name;
  std::vector<std::uint8_t> seed, public_key, message, signature;
};

std::vector<Vector> rfc8032_vectors() {
  const std::string text = test::read_file(std::filesystem::path(ZELK_TEST_DATA_DIR) / "vectors/ed25519-rfc8032.json");
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value());
  std::vector<Vector> vectors;
  // A parse failure is already recorded above; returning no vectors makes the size assertion in
  // the test fail too.
  if (!doc) return vectors;
  // Each entry must have all five string fields; find and as_string results are dereferenced
  // without checks.
  for (const json::Value& v : *doc->find("vectors")->as_array()) {
    vectors.push_back({*v.find("name")->as_string(), from_hex(*v.find("secret_key")->as_string()),
                       from_hex(*v.find("public_key")->as_string()), from_hex(*v.find("message")->as_string()),
                       from_hex(*v.find("signature")->as_string())});
  }
  return vectors;
}

TEST(DeviceKey, MatchesRfc8032Vectors) {
  const auto vectors = rfc8032_vectors();
  ASSERT_GE(vectors.size(), 5u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const DeviceKey key(seed_of(v.seed));
    EXPECT_EQ(std::vector<std::uint8_t>(key.public_key().begin(), key.public_key().end()), v.public_key);
    EXPECT_EQ(from_hex(key.public_key_hex()), v.public_key);
    EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), v.seed.begin(), v.seed.end()));

    // Ed25519 signing is deterministic, so the signature must equal the vector's bytes exactly,
    // not merely verify.
    const Signature signature = key.sign(v.message);
    EXPECT_EQ(std::vector<std::uint8_t>(signature.begin(), signature.end()), v.signature);
    EXPECT_EQ(::crypto_sign_verify_detached(signature.data(), v.message.data(), v.message.size(),
                                            key.public_key().data()),
              0);
    // Appending a single zero byte changes the message, so the same signature must no longer
    // verify.
    auto altered = v.message;
    altered.push_back(0);
    EXPECT_NE(::crypto_sign_verify_detached(signature.data(), altered.data(), altered.size(),
                                            key.public_key().data()),
              0);
  }
}

TEST(DeviceKey, GeneratedKeysDifferAndShowAs64LowercaseHexDigits) {
  const DeviceKey a = DeviceKey::generate();
  const DeviceKey b = DeviceKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  for (const auto& key : {&a, &b}) {
    const std::string hex = key->public_key_hex();
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

// The store in a fresh folder, with the sealing keys beside it.
class DeviceKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sealing key files live under the temporary folder, and the machine key's owner is set
    // to the current effective user.
    seal::set_key_places_for_tests(seal::KeyPlaces{.user_key = dir_ / "keys/user.key",
                                                   .machine_key = dir_ / "keys/machine/seal.key",
                                                   .machine_owner = ::geteuid()});
  }
  void TearDown() override { seal::set_key_places_for_tests(std::nullopt); }

  // Seals arbitrary content in user scope and writes it where the store reads, so the length check
  // that follows unsealing can be reached with any content.
  void write_sealed(std::string_view content) {
    auto blob = seal::protect({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                              seal::Scope::User);
    ASSERT_TRUE(blob.has_value());
    std::filesystem::create_directories(path_.parent_path());
    test::write_file(path_, std::string(blob->begin(), blob->end()));
  }

  test::TempDir dir_;
  // The data folder does not exist until a save or write_sealed creates it.
  std::filesystem::path path_ = dir_ / "data" / "identity.bin";
};

TEST_F(DeviceKeyStore, MissingFileIsNoKey) {
  auto loaded = load_device_key(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // A missing file is success with no key, not an error.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(DeviceKeyStore, SavedKeyLoadsBackInEitherScopeAndNothingElseRemains) {
  for (const seal::Scope scope : {seal::Scope::User, seal::Scope::Machine}) {
    SCOPED_TRACE(static_cast<int>(scope));
    const DeviceKey key = DeviceKey::generate();
    ASSERT_TRUE(save_device_key(path_, key, scope).has_value());  // the folder is made too
    // Only identity.bin remains in the folder, so the temporary file used while saving is gone.
    EXPECT_EQ(test::names_in(path_.parent_path()), std::vector<std::string>{"identity.bin"});
    const std::string file = test::read_file(path_);
    // The raw seed bytes must not appear anywhere in the stored file.
    EXPECT_EQ(file.find(std::string(key.seed().begin(), key.seed().end())), std::string::npos);

    auto loaded = load_device_key(path_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->public_key(), key.public_key());
  }
}

TEST_F(DeviceKeyStore, UnsealedContentOfAnotherLengthIsMalformed) {
  // Zero and the lengths one below and one above 32 all unseal but are rejected, with the length
  // in both the text and the debug form.
  for (const std::size_t length : {0u, 31u, 33u}) {
    write_sealed(std::string(length, 'k'));
    auto loaded = load_device_key(path_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), fmt::format("the identity file holds {} bytes, not a 32-byte key", length));
    EXPECT_EQ(loaded.error().debug(), fmt::format("Malformed({})", length));
  }
}

TEST_F(DeviceKeyStore, BytesThatDoNotUnsealAreASealError) {
  std::filesystem::create_directories(path_.parent_path());
  // Both an empty file and plain text fail to unseal, with the same error text.
  for (const std::string_view content : {std::string_view(""), std::string_view("not a sealed blob at all, really")}) {
    test::write_file(path_, content);
    auto loaded = load_device_key(path_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(),
              "the sealed identity could not be opened: The data is invalid. (0x8007000D)");
    EXPECT_EQ(loaded.error().debug(), "Seal(The data is invalid. (0x8007000D))");
  }
}

TEST_F(DeviceKeyStore, FileSystemErrorsShowAsTheirOwnText) {
  // A folder at the file's path turns into an Io error carrying the operating system's own
  // message.
  std::filesystem::create_directories(path_);  // a folder where the file belongs
  auto loaded = load_device_key(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(loaded.error().debug(), "Io(Is a directory (os error 21))");

  test::write_file(dir_ / "plain", "a file, not a folder");
  // The parent is a regular file, so the data folder cannot be made and the save fails with an Io
  // error.
  auto saved = save_device_key(dir_ / "plain" / "identity.bin", DeviceKey::generate(), seal::Scope::User);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::holds_alternative<IdentityStoreError::Io>(saved.error().cause)) << saved.error().debug();
}

TEST_F(DeviceKeyStore, SavingReplacesTheKeyAndAFailedSaveKeepsTheOldOne) {
  const DeviceKey first = DeviceKey::generate();
  const DeviceKey second = DeviceKey::generate();
  ASSERT_TRUE(save_device_key(path_, first, seal::Scope::User).has_value());
  ASSERT_TRUE(save_device_key(path_, second, seal::Scope::User).has_value());
  EXPECT_EQ((*load_device_key(path_))->public_key(), second.public_key());

  // The temporary file cannot be made: the identity already there survives.
  std::filesystem::path temp = path_;
  // The save writes to the path plus ".tmp" first; a folder with that name makes that step fail
  // before the existing file is touched.
  temp += ".tmp";
  std::filesystem::create_directories(temp);
  auto failed = save_device_key(path_, first, seal::Scope::User);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<IdentityStoreError::Io>(failed.error().cause));
  EXPECT_EQ((*load_device_key(path_))->public_key(), second.public_key());
}

}  // namespace
}  // namespace zelk::identity
