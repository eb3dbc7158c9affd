/*
 * Tests the Linux sealing behind protect and unprotect, where a blob is a two-byte header, a
 * 24-byte nonce, the ciphertext and a 16-byte tag, sealed with a per-user or a machine key file.
 * SealTest points both key paths into a fresh temporary folder through set_key_places_for_tests
 * before each test and clears the override afterwards, so later tests see the default places. The
 * tests cover key making and file modes, concurrent first use, damaged blobs, switching users,
 * ownership checks and the HRESULT codes and texts that SealError carries.
 */
#include "trust/seal_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "trust/seal.hpp"

namespace zelk::seal {
namespace {

// Views the text's bytes without copying, so the span is valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives the permission bits with setuid, setgid and sticky, or 0 when stat fails, so a missing
// file never equals an expected mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

const std::string kInvalidData = "The data is invalid. (0x8007000D)";

// Keeps both keys in a fresh folder for one test.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override { use_user_key(dir_ / "user" / "seal.key"); }
  void TearDown() override { set_key_places_for_tests(std::nullopt); }

  // Sets a new user key path but keeps the machine key, so a test can act as another user who
  // shares the machine key. The machine owner is the current effective user, which lets the
  // machine key pass its owner check.
  void use_user_key(std::filesystem::path user_key) {
    places_ = KeyPlaces{.user_key = std::move(user_key),
                        .machine_key = dir_ / "machine" / "seal.key",
                        .machine_owner = ::geteuid()};
    set_key_places_for_tests(places_);
  }

  test::TempDir dir_;
  KeyPlaces places_;
};

TEST_F(SealTest, RoundTripsInBothScopes) {
  for (const Scope scope : {Scope::User, Scope::Machine}) {
    for (const std::string_view data : {std::string_view(""), std::string_view("a 32-byte seed, give or take...!")}) {
      SCOPED_TRACE(fmt::format("scope {} data '{}'", static_cast<int>(scope), data));
      auto blob = protect(bytes_of(data), scope);
      ASSERT_TRUE(blob.has_value()) << blob.error().text();
      // For the 32-byte text the blob is 2 + 24 + 32 + 16 = 74 bytes; empty data still gives 42.
      EXPECT_EQ(blob->size(), 2 + 24 + data.size() + 16);
      // The data itself never appears in the blob.
      if (!data.empty()) {
        EXPECT_EQ(std::string(blob->begin(), blob->end()).find(data), std::string::npos);
      }
      auto opened = unprotect(*blob);
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      EXPECT_EQ(opened->view(), data);
    }
  }
}

TEST_F(SealTest, KeysAreMadeOnceAndOnlyTheOwnerCanReadThem) {
  ASSERT_TRUE(protect(bytes_of("x"), Scope::User).has_value());
  ASSERT_TRUE(protect(bytes_of("x"), Scope::Machine).has_value());
  for (const auto& key : {places_.user_key, places_.machine_key}) {
    SCOPED_TRACE(key.string());
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(test::read_file(key).size(), 32u);
    // No temporary file of the making is left beside the key.
    EXPECT_EQ(test::names_in(key.parent_path()), std::vector<std::string>{"seal.key"});
  }
  EXPECT_EQ(mode_of(places_.machine_key.parent_path()), 0700u);

  const std::string user_key = test::read_file(places_.user_key);
  auto again = protect(bytes_of("y"), Scope::User);
  ASSERT_TRUE(again.has_value());
  // A second protect reuses the existing user key instead of making another, and the two scopes
  // hold different keys.
  EXPECT_EQ(test::read_file(places_.user_key), user_key);
  EXPECT_NE(test::read_file(places_.machine_key), user_key);
}

TEST_F(SealTest, ConcurrentFirstUsesShareOneKey) {
  constexpr int kThreads = 8;
  // Each slot starts as a failure, so a thread that never stored its result would show up as a
  // failed blob.
  std::vector<Result<std::vector<std::uint8_t>, SealError>> blobs(kThreads, fail(SealError{}));
  {
    // The jthreads join when this block ends, before any blob is checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&blobs, i] { blobs[i] = protect(bytes_of("shared"), Scope::User); });
    }
  }
  for (const auto& blob : blobs) {
    // Every blob opening with the one current key shows that racing first uses left a single key
    // file, not one per thread.
    ASSERT_TRUE(blob.has_value()) << blob.error().text();
    auto opened = unprotect(*blob);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->view(), "shared");
  }
}

TEST_F(SealTest, DamagedOrForeignBlobsDoNotOpen) {
  auto sealed = protect(bytes_of("secret seed bytes"), Scope::User);
  ASSERT_TRUE(sealed.has_value());
  const std::vector<std::uint8_t> blob = *sealed;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  };
  auto flipped = [&](std::size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than a header and tag", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 41)},
      {"cut by one byte", std::vector<std::uint8_t>(blob.begin(), blob.end() - 1)},
      {"one byte added", [&] { auto b = blob; b.push_back(0); return b; }()},
      {"unknown version", flipped(0)},
      {"scope changed to machine", flipped(1)},
      {"nonce changed", flipped(5)},
      {"ciphertext changed", flipped(30)},
      {"tag changed", flipped(blob.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = unprotect(c.blob);
    ASSERT_FALSE(opened.has_value());
    // Every refusal, whatever its cause, gives the same invalid-data text.
    EXPECT_EQ(opened.error().text(), kInvalidData);
  }
}

TEST_F(SealTest, UserBlobsDoNotOpenWithAnotherUsersKeyButMachineBlobsDo) {
  auto user_blob = protect(bytes_of("mine"), Scope::User);
  auto machine_blob = protect(bytes_of("ours"), Scope::Machine);
  ASSERT_TRUE(user_blob.has_value() && machine_blob.has_value());

  use_user_key(dir_ / "other-user" / "seal.key");
  ASSERT_TRUE(protect(bytes_of("theirs"), Scope::User).has_value());  // the other user has a key of their own
  // The first user's blob fails under the other user's key, while the machine blob opens because
  // the machine key did not change.
  auto opened = unprotect(*user_blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), kInvalidData);
  auto shared = unprotect(*machine_blob);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->view(), "ours");

  // Before the other user ever sealed anything there was no key to open with.
  use_user_key(dir_ / "new-user" / "seal.key");
  EXPECT_EQ(unprotect(*user_blob).error().text(), kInvalidData);
  // Opening never makes a key: with no user key file it fails, and the file is still absent
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(places_.user_key));
}

TEST_F(SealTest, KeysOthersCouldReadOrOwnAreRefused) {
  auto blob = protect(bytes_of("x"), Scope::User);
  ASSERT_TRUE(blob.has_value());
  // Group read access makes the key readable by others, so both opening and sealing refuse it with
  // access denied.
  std::filesystem::permissions(places_.user_key, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(unprotect(*blob).error().hresult, SealError::hresult_from_win32(kErrorAccessDenied));
  EXPECT_EQ(protect(bytes_of("x"), Scope::User).error().hresult,
            SealError::hresult_from_win32(kErrorAccessDenied));

  // The machine key must belong to the machine's account.
  places_.machine_owner = ::geteuid() + 1;
  // An owner other than machine_owner makes the machine key refused, and the refusal comes before
  // the key file is made.
  set_key_places_for_tests(places_);
  EXPECT_EQ(protect(bytes_of("x"), Scope::Machine).error().hresult,
            SealError::hresult_from_win32(kErrorAccessDenied));
  EXPECT_FALSE(std::filesystem::exists(places_.machine_key));
}

TEST(SealError, HresultFromWin32AndText) {
  struct Case {
    std::int64_t code;
    std::uint32_t hresult;
  };
  // A code maps to 0x8007 above its low 16 bits, so 5 gives 0x80070005 and 0x12345 keeps only
  // 0x2345; 0 stays 0, and a negative code keeps its own 32-bit form.
  for (const Case c : {Case{0, 0}, Case{5, 0x80070005}, Case{13, 0x8007000D}, Case{0x12345, 0x80072345},
                       Case{-2146893813, 0x8009000B}}) {
    EXPECT_EQ(static_cast<std::uint32_t>(SealError::hresult_from_win32(c.code)), c.hresult) << c.code;
  }
  // The text drops the message's trailing line break and adds the hex code in parentheses; with no
  // message the text is the code alone, 1234 being 0x4D2.
  EXPECT_EQ(SealError::from_win32(5, "Access is denied.\r\n").text(), "Access is denied. (0x80070005)");
  EXPECT_EQ(SealError::from_win32(1234, "").text(), "0x800704D2");
}

}  // namespace
}  // namespace zelk::seal
