/*
 * Decides from raw bytes whether a PE image has a non-empty security directory. It follows the MZ
 * header's pointer to the PE signature, reads the optional header's declared size and magic, finds
 * the directory count at the offset that magic selects, and then reads the security entry's
 * address and size. Every read goes through a bounds-checked little-endian helper, so a truncated
 * or non-PE input yields false instead of reading past the end.
 */
#include "desktop/pe_signature.hpp"

#include <cstdint>
#include <optional>

namespace zelk::desktop {
namespace {

constexpr std::size_t kNewHeaderOffset = 0x3C;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kOptionalHeaderSizeAt = 16;  // in the file header
constexpr std::uint16_t kPe32 = 0x10B;
constexpr std::uint16_t kPe32Plus = 0x20B;
constexpr std::uint32_t kSecurityEntry = 4;

// Little-endian reads that fail past the end.
std::optional<std::uint32_t> read(std::string_view bytes, std::size_t at, std::size_t size) {
  // Written as a subtraction so that at + size cannot overflow; at equal to bytes.size() with size
  // 0 still succeeds.
  if (at > bytes.size() || bytes.size() - at < size) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Byte i is shifted by 8 * i, so the bytes 0x0B 0x01 read with size 2 give 0x10B.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

bool has_embedded_signature(std::string_view image) {
  if (!image.starts_with("MZ")) return false;
  const auto pe = read(image, kNewHeaderOffset, 4);
  if (!pe || *pe > image.size() || !image.substr(*pe).starts_with(std::string_view("PE\0\0", 4))) {
    return false;
  }
  // The 4-byte "PE\0\0" signature comes just before the 20-byte file header.
  const std::size_t file_header = std::size_t{*pe} + 4;
  const auto optional_size = read(image, file_header + kOptionalHeaderSizeAt, 2);
  const std::size_t optional = file_header + kFileHeaderSize;
  const auto magic = read(image, optional, 2);
  if (!optional_size || !magic || (*magic != kPe32 && *magic != kPe32Plus)) return false;
  // The count of directories and the directories follow the fixed fields.
  const std::size_t count_at = *magic == kPe32 ? 92 : 108;
  const auto count = read(image, optional + count_at, 4);
  // The security directory is entry 4, so at least five entries must be declared.
  if (!count || *count <= kSecurityEntry) return false;
  const std::size_t entry = count_at + 4 + kSecurityEntry * 8;
  // For PE32 the entry starts 92 + 4 + 4 * 8 = 128 bytes into the optional header, so its 8 bytes
  // need a declared optional-header size of at least 136; for PE32+ the limit is 152.
  if (entry + 8 > *optional_size) return false;
  const auto address = read(image, optional + entry, 4);
  const auto size = read(image, optional + entry + 4, 4);
  // Both address and size must be non-zero; a read that runs past the end of a short input also
  // counts as no signature.
  return address && size && *address != 0 && *size != 0;
}

}  // namespace zelk::desktop
