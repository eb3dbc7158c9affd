// The device key's store on Windows: sealed with DPAPI in either scope.
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/key.hpp"
#include "support/files.hpp"

namespace zelk::identity {
namespace {

// Each test gets its own temporary directory, once per DPAPI scope. The key path sits in a "data"
// folder the test never creates, so a successful save must have made that folder itself.
class DpapiDeviceKeyStore : public ::testing::TestWithParam<seal::Scope> {
 protected:
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "data" / "identity.bin";
};

TEST_P(DpapiDeviceKeyStore, NewKeyIsSealedReloadedAndStillSigns) {
  const DeviceKey key = DeviceKey::generate();
  auto saved = save_device_key(path_, key, GetParam());
  ASSERT_TRUE(saved) << saved.error().text();
  // Only the final file may remain in the folder after a save, with no temporary left beside it.
  EXPECT_EQ(test::names_in(path_.parent_path()), std::vector<std::string>{"identity.bin"});
  const std::string file = test::read_file(path_);
  // std::search returns end only when the seed bytes occur nowhere as a contiguous run, so the
  // seed cannot be stored in the clear.
  EXPECT_EQ(std::search(file.begin(), file.end(), key.seed().begin(), key.seed().end()), file.end())
      << "the seed appears in the file";

  // The result has two layers: the outer one reports failure, and the inner optional must hold a
  // key.
  auto loaded = load_device_key(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->public_key(), key.public_key());
  const std::vector<std::uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
  // Signing with the reloaded key and verifying against the original public key shows the secret
  // half survived the round trip. crypto_sign_verify_detached returns 0 for a valid signature.
  const Signature signature = (*loaded)->sign(message);
  EXPECT_EQ(::crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.public_key().data()),
            0);
}

TEST_P(DpapiDeviceKeyStore, DamagedFileIsRefusedAndAFailedSaveKeepsTheOldKey) {
  const DeviceKey key = DeviceKey::generate();
  ASSERT_TRUE(save_device_key(path_, key, GetParam()));
  // The blob ends with its signature (its header fields are not all signed).
  std::string damaged = test::read_file(path_);
  // Flipping the lowest bit of the last byte damages the signature, so opening the blob must fail
  // with the Seal cause, not with some other error.
  damaged.back() ^= 0x01;
  test::write_file(path_, damaged);
  auto loaded = load_device_key(path_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(std::holds_alternative<IdentityStoreError::Seal>(loaded.error().cause)) << loaded.error().debug();
  EXPECT_TRUE(loaded.error().text().starts_with("the sealed identity could not be opened: ")) << loaded.error().text();

  // This restores a good file before the second half, so the old key is known to be valid.
  ASSERT_TRUE(save_device_key(path_, key, GetParam()));
  std::filesystem::path temp = path_;
  temp += ".tmp";
  std::filesystem::create_directories(temp);  // the temporary file cannot be made
  // A directory at the ".tmp" path blocks the new key before the real file is touched. Loading
  // afterwards must still give the first key.
  EXPECT_FALSE(save_device_key(path_, DeviceKey::generate(), GetParam()));
  auto kept = load_device_key(path_);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->public_key(), key.public_key());
}

// The name generator adds "User" or "Machine" to each test name instead of an index.
INSTANTIATE_TEST_SUITE_P(Scopes, DpapiDeviceKeyStore, ::testing::Values(seal::Scope::User, seal::Scope::Machine),
                         [](const auto& info) { return info.param == seal::Scope::User ? "User" : "Machine"; });

}  // namespace
}  // namespace zelk::identity
