/*
 * Generates random JSON value trees from fixed seeds and checks that writing them in either
 * layout, then parsing the text, gives back an equal tree and the same text again. TreeMaker draws
 * every choice from one Mersenne Twister, so a seed fixes the whole tree and a failing seed can be
 * rerun alone. Two further tests check that copying, moving and assigning a Value keep it equal to
 * the original, and that 127 arrays nested around an integer survive writing and parsing.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace zelk::json {
namespace {

// Random trees that use every corner of the format: extreme numbers,
// control and non-ASCII characters, empty and repeated keys, deep nesting.
class TreeMaker {
 public:
  explicit TreeMaker(std::uint32_t seed) : rng_(seed) {}

  Value make(int depth) {
    // At depth 0 only picks 0 to 5 are possible, so no containers appear and recursion ends;
    // deeper levels draw 0 to 7, where 6 is an array and 7 falls to the object case.
    const int pick = below(depth > 0 ? 8 : 6);
    switch (pick) {
      case 0: return Value::null();
      case 1: return Value::boolean(below(2) == 1);
      case 2: return Value::integer(unsigned_number());
      // Gives negatives from -1 down to INT64_MIN: after the shift the value is 0..2^63-1, and
      // negating then subtracting one maps 0 to -1 and 2^63-1 to -2^63.
      case 3: return Value::integer(-static_cast<std::int64_t>(unsigned_number() >> 1) - 1);
      case 4: return Value::floating(finite_double());
      case 5: return Value::string(text());
      case 6: {
        Array items;
        // below(5) yields 0 to 4 children, so empty arrays are generated too.
        for (int i = below(5); i > 0; --i) items.push_back(make(depth - 1));
        return Value::array(std::move(items));
      }
      default: {
        Object members;
        for (int i = below(5); i > 0; --i) {
          // A small key alphabet makes repeated keys common.
          std::string key = below(3) == 0 ? text() : std::string(1, static_cast<char>('a' + below(3)));
          members.push_back(Member{std::move(key), make(depth - 1), {}});
        }
        return Value::object(std::move(members));
      }
    }
  }

 private:
  // Uniform over 0..n-1 inclusive, so n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Each branch has probability one quarter: the two edges 0 and UINT64_MAX, a small value under
  // 1000, or any 64-bit value.
  std::uint64_t unsigned_number() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return UINT64_MAX;
      case 2: return static_cast<std::uint64_t>(below(1000));
      default: return std::uniform_int_distribution<std::uint64_t>()(rng_);
    }
  }

  double finite_double() {
    for (;;) {
      // Random bits reinterpreted as a double reach every exponent, including subnormals;
      // infinities and NaNs fail the check and are redrawn.
      const double d = std::bit_cast<double>(std::uniform_int_distribution<std::uint64_t>()(rng_));
      // One draw in four is divided by 1e290 and truncated, giving whole-number doubles, signed
      // zeros among them, that must still come back as floats.
      if (std::isfinite(d)) return below(4) == 0 ? std::trunc(d / 1e290) : d;
    }
  }

  std::string text() {
    // Covers every short escape, NUL, the last control character 0x1f, DEL, and code points that
    // append_utf8 encodes in two, three and four bytes, up to 0x10ffff.
    static constexpr std::uint32_t kSamples[] = {'"', '\\', '/', '\n', '\r', '\t', '\b', '\f',
                                                 0,   0x1f, 0x7f, 0xe9, 0x2028, 0xfffd, 0x1f600,
                                                 0x10ffff};
    std::string out;
    for (int i = below(8); i > 0; --i) {
      // One character in three comes from the samples; the rest are printable ASCII from space
      // (0x20) to '~' (0x7e).
      const std::uint32_t cp = below(3) == 0 ? kSamples[below(std::size(kSamples))]
                                             : static_cast<std::uint32_t>(' ' + below(95));
      append_utf8(out, cp);
    }
    return out;
  }

  // Chooses the byte count by range; for example 0xe9 takes the two-byte branch and becomes 0xC3
  // 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::mt19937 rng_;
};

TEST(JsonRoundTrip, RandomTreesReadBackEqual) {
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    const Value tree = TreeMaker(seed).make(6);
    // Each layout is checked separately, and the last assertion requires that rewriting the parsed
    // tree reproduces the text byte for byte.
    for (const Layout layout : {Layout::Compact, Layout::Indented}) {
      auto text = to_text(tree, layout);
      ASSERT_TRUE(text) << "seed " << seed << ": " << text.error().text();
      if (layout == Layout::Compact) {
        ASSERT_EQ(text->find('\n'), std::string::npos) << *text;
      }
      auto back = parse(*text);
      ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().text() << "\n" << *text;
      // Generated objects often repeat keys, so this equality expects the parser to keep every
      // member in order.
      ASSERT_EQ(*back, tree) << "seed " << seed << "\n" << *text;
      ASSERT_EQ(*to_text(*back, layout), *text) << "seed " << seed;
    }
  }
}

TEST(JsonRoundTrip, CopiesAndMovesKeepTheTree) {
  const Value tree = TreeMaker(7).make(5);
  // The original is compared after a copy, a move from that copy, and a copy assignment.
  Value copy = tree;
  EXPECT_EQ(copy, tree);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, tree);
  Value assigned;
  assigned = moved;
  EXPECT_EQ(assigned, tree);
}

TEST(JsonRoundTrip, NestingAtTheLimitWritesAndReadsBack) {
  Value v = Value::integer(1);
  // Wraps the integer in 127 arrays; the test expects both the writer and the parser to accept
  // this depth.
  for (int i = 0; i < 127; ++i) v = Value::array(Array{v});
  auto text = to_text(v);
  ASSERT_TRUE(text);
  auto back = parse(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace zelk::json
