/*
 * Checks the BLAKE3 hasher against input/hash pairs read from a JSON file, once under each kernel
 * the processor offers. It also checks that split updates, digests taken midway and all kernels
 * give the same digest. Inputs come from vector_input. KernelScope selects a kernel for one loop
 * pass and restores best_kernel() when it leaves scope, so one test's choice does not carry into
 * the next.
 */
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "json/parse.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zelk::blake3 {
namespace {

// Byte i is i mod 251, so byte 250 is 250, byte 251 is 0 again and byte 300 is 49; the same input
// is rebuilt for each length a case names.
std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// Lowercase hex with the high nibble first, so byte 0xA7 becomes "a7".
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

struct VectorCase {
  std::size_t len;
  std::string hash;  // 131 bytes of output, hex
};

// Each entry under "cases" must carry input_len and hash, because every lookup result is
// dereferenced directly.
std::vector<VectorCase> load_vectors() {
  const auto text = test::read_file(std::filesystem::path(ZELK_TEST_DATA_DIR) / "vectors/blake3.json");
  auto tree = json::parse(text);
  EXPECT_TRUE(tree.has_value());
  std::vector<VectorCase> out;
  for (const auto& c : *tree->find("cases")->as_array()) {
    out.push_back({static_cast<std::size_t>(*c.find("input_len")->as_unsigned()), *c.find("hash")->as_string()});
  }
  return out;
}

// Restores the process-wide kernel when a test ends.
class KernelScope {
 public:
  // use_kernel returns the kernel actually put in effect, which differs from the request when the
  // processor lacks it; chosen() reports that.
  explicit KernelScope(Kernel kernel) : chosen_(use_kernel(kernel)) {}
  // Restores best_kernel(), not whatever was selected before this scope.
  ~KernelScope() { use_kernel(best_kernel()); }
  Kernel chosen() const { return chosen_; }

 private:
  Kernel chosen_;
};

TEST(Blake3, MatchesThePublishedVectorsWithEveryKernel) {
  const auto cases = load_vectors();
  ASSERT_GT(cases.size(), 30u);
  for (const Kernel kernel : {Kernel::Portable, Kernel::Sse41, Kernel::Avx2, Kernel::Avx512}) {
    KernelScope scope(kernel);
    if (scope.chosen() != kernel) continue;  // this processor lacks it
    for (const auto& c : cases) {
      const auto input = vector_input(c.len);
      Hasher h;
      h.update(input);
      // finalize gives the 32-byte digest, so it must match the first 64 hex characters of the
      // extended output.
      EXPECT_EQ(to_hex(h.finalize()), c.hash.substr(0, 64)) << kernel_name(kernel) << " length " << c.len;
      // Half the hex length gives the byte count, e.g. 262 hex characters give 131 bytes.
      std::vector<std::uint8_t> xof(c.hash.size() / 2);
      h.finalize_xof(xof);
      EXPECT_EQ(hex_bytes(xof), c.hash) << kernel_name(kernel) << " length " << c.len;
    }
  }
}

TEST(Blake3, AnySplitOfTheInputGivesTheSameDigest) {
  // Long enough for subtrees of every size the hasher forms.
  const auto input = vector_input(300 * 1024 + 77);
  const auto whole = hash(input);
  // The sizes sit on and one either side of 64 and 1024. The final piece is usually shorter:
  // 300*1024+77 = 307277 bytes split by 100000 ends in a piece of 7277.
  for (const std::size_t piece : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 16384u, 100'000u}) {
    Hasher h;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // std::min trims the final piece so subspan never runs past the end.
      h.update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(h.finalize(), whole) << "pieces of " << piece;
  }
  // A digest taken midway leaves the hasher going on.
  Hasher h;
  h.update(std::span(input).first(5000));
  EXPECT_EQ(h.finalize(), hash(std::span(input).first(5000)));
  h.update(std::span(input).subspan(5000));
  EXPECT_EQ(h.finalize(), whole);
}

TEST(Blake3, KernelsAgreeOnLargeInputs) {
  const auto input = vector_input(3 * 1024 * 1024 + 12345);
  std::vector<Digest> digests;
  for (const Kernel kernel : {Kernel::Portable, Kernel::Sse41, Kernel::Avx2, Kernel::Avx512}) {
    KernelScope scope(kernel);
    // A kernel the processor lacks is not skipped here: use_kernel falls back, so all four entries
    // are still pushed and must agree.
    digests.push_back(hash(input));
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[0], digests[2]);
  EXPECT_EQ(digests[0], digests[3]);
  EXPECT_EQ(to_hex(hash("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace zelk::blake3
