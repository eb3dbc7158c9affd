/*
 * Writes a BGRX buffer as an uncompressed RGB PNG. write_png turns each row into RGB bytes after a
 * filter byte, and stored_zlib wraps the result in a zlib stream of stored blocks with an Adler-32
 * trailer. chunk frames the IHDR, IDAT and IEND chunks, each with a big-endian length and a CRC-32
 * over its type and data. The folder is created first, then the file is truncated and written.
 */
#include "support/png.hpp"

#include <array>
#include <fstream>
#include <string>

namespace zelk::test {
namespace {

// Table-driven CRC-32, the checksum PNG chunks carry. The table is built once, on the first call.
// Passing an earlier result as `crc` continues a running checksum.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (const char b : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Big-endian, most significant byte first, as PNG lengths and sizes are; 640 gives 00 00 02 80.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The CRC covers the type and the data but not the length, so the length is written before `body`
// is built.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put32(out, crc32(body));
}

// A zlib stream of stored blocks: no compression, which a screenshot of a
// few windows does not need.
std::string stored_zlib(std::string_view raw) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  // The do-while still emits one empty final block when `raw` is empty. Each block is its final
  // flag, LEN in little-endian order and NLEN, its ones' complement; 100000 bytes give blocks of
  // 65535 and 34465, with only the second one flagged last.
  do {
    const std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(~length & 0xFF));
    out.push_back(static_cast<char>((~length >> 8) & 0xFF));
    out.append(raw.substr(at, length));
    at += length;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, which zlib puts after the blocks in big-endian order.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : raw) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace

bool write_png(const std::filesystem::path& path, int width, int height, std::span<const std::uint8_t> bgrx) {
  // Extra bytes beyond width × height × 4 are ignored.
  if (width <= 0 || height <= 0 || bgrx.size() < static_cast<std::size_t>(width) * height * 4) return false;
  std::string raw;
  // Each row takes one filter byte plus three bytes a pixel; 2 × 1 pixels make 7 bytes.
  raw.reserve(static_cast<std::size_t>(height) * (1 + width * 3));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const auto* row = bgrx.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(row[x * 4 + 2]));
      raw.push_back(static_cast<char>(row[x * 4 + 1]));
      raw.push_back(static_cast<char>(row[x * 4]));
    }
  }
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string file("\x89PNG\r\n\x1a\n", 8);
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", stored_zlib(raw));
  chunk(file, "IEND", {});
  std::error_code ec;
  // A failure here is ignored; opening or writing the file then fails and the result is false.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace zelk::test
