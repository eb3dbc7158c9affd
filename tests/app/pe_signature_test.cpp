// The embedded-signature check on small PE images built here: only a
// non-empty security directory counts, and anything malformed has none.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "desktop/pe_signature.hpp"

namespace zelk::desktop {
namespace {

void put(std::string& image, std::size_t at, std::uint32_t value, std::size_t size) {
  if (image.size() < at + size) image.resize(at + size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct Shape {
  std::uint16_t magic = 0x20B;     // PE32+
  std::uint32_t directories = 16;  // NumberOfRvaAndSizes
  std::uint32_t security_at = 0;   // the security directory's file offset
  std::uint32_t security_size = 0;
  std::uint32_t pe_at = 0x80;
};

// DOS header, "PE\0\0", the file header and an optional header of the shape's kind.
std::string image_of(const Shape& shape) {
  std::string image = "MZ";
  put(image, 0x3C, shape.pe_at, 4);
  image.resize(shape.pe_at, '\0');
  image += std::string("PE\0\0", 4);
  const std::size_t file_header = shape.pe_at + 4;
  const std::size_t count_at = shape.magic == 0x10B ? 92 : 108;
  const std::size_t optional_size = count_at + 4 + std::size_t{shape.directories} * 8;
  put(image, file_header + 16, static_cast<std::uint32_t>(optional_size), 2);
  const std::size_t optional = file_header + 20;
  put(image, optional, shape.magic, 2);
  put(image, optional + count_at, shape.directories, 4);
  put(image, optional + optional_size - 1, 0, 1);
  if (shape.directories > 4) {
    put(image, optional + count_at + 4 + 4 * 8, shape.security_at, 4);
    put(image, optional + count_at + 4 + 4 * 8 + 4, shape.security_size, 4);
  }
  return image;
}

TEST(PeSignature, OnlyANonEmptySecurityDirectoryCountsAsSigned) {
  const struct {
    std::string_view name;
    Shape shape;
    bool signed_image;
  } cases[] = {
      {"pe32+ unsigned", {}, false},
      {"pe32+ signed", {.security_at = 0x4000, .security_size = 0x1200}, true},
      {"pe32 signed", {.magic = 0x10B, .security_at = 0x4000, .security_size = 0x800}, true},
      {"pe32 unsigned", {.magic = 0x10B}, false},
      {"address without size", {.security_at = 0x4000}, false},
      {"size without address", {.security_size = 0x800}, false},
      {"too few directories to hold one", {.directories = 4, .security_at = 0x4000, .security_size = 0x800}, false},
      {"unknown optional header", {.magic = 0x107, .security_at = 0x4000, .security_size = 0x800}, false},
      {"header far in the file", {.security_at = 0x4000, .security_size = 0x800, .pe_at = 0x400}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_embedded_signature(image_of(c.shape)), c.signed_image) << c.name;
  }
}

TEST(PeSignature, MalformedOrCutImagesHaveNone) {
  const std::string good = image_of({.security_at = 0x4000, .security_size = 0x800});
  ASSERT_TRUE(has_embedded_signature(good));
  // Cut anywhere before the security entry's end: no read past the end, no signature.
  const std::size_t entry_end = 0x80 + 4 + 20 + 108 + 4 + 5 * 8;
  for (std::size_t length = 0; length < entry_end; ++length) {
    EXPECT_FALSE(has_embedded_signature(std::string_view(good).substr(0, length))) << length;
  }
  std::string no_mz = good;
  no_mz[0] = 'X';
  EXPECT_FALSE(has_embedded_signature(no_mz));
  std::string no_pe = good;
  no_pe[0x80] = 'X';
  EXPECT_FALSE(has_embedded_signature(no_pe));
  std::string far_pe = good;
  put(far_pe, 0x3C, 0xFFFFFFF0u, 4);  // the PE header offset points past the end
  EXPECT_FALSE(has_embedded_signature(far_pe));
}

}  // namespace
}  // namespace zelk::desktop
