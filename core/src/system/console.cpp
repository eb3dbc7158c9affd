#include "system/console.hpp"

#include <charconv>

namespace zelk::system::console {

namespace {

// The decimal number after `key` at the start of a line; none when no line
// has the key or its value is not a plain decimal 32-bit number.
std::optional<std::uint32_t> number_after(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with(key)) continue;
    const std::string_view digits = line.substr(key.size());
    std::uint32_t number = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_active_uid(std::string_view text) { return number_after(text, "ACTIVE_UID="); }

std::optional<std::uint32_t> parse_active_session(std::string_view text) {
  return number_after(text, "ACTIVE=");
}

}  // namespace zelk::system::console
