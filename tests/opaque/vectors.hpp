// Loading the published vector files of the password protocol.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zelk::opaque::test {

using Bytes = std::vector<std::uint8_t>;

// Decodes hex into bytes, failing the running test through EXPECT_EQ on malformed input, then cuts
// the result to the length actually decoded.
inline Bytes from_hex(std::string_view hex) {
  if (hex.empty()) return {};  // libsodium takes no null buffer
  Bytes out(hex.size() / 2);
  std::size_t len = 0;
  EXPECT_EQ(::sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0);
  out.resize(len);
  return out;
}

// nlohmann::json's at throws if the member is absent, and get throws if it is not a string.
inline Bytes hex_of(const nlohmann::json& object, const char* member) {
  return from_hex(object.at(member).get<std::string>());
}

inline Bytes to_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The path is the vectors folder under the ZELK_TEST_DATA_DIR macro; parse throws on malformed
// JSON.
inline nlohmann::json load_vectors(std::string_view file) {
  return nlohmann::json::parse(zelk::test::read_file(std::filesystem::path(ZELK_TEST_DATA_DIR) / "vectors" / file));
}

}  // namespace zelk::opaque::test
