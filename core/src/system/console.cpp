#include "system/console.hpp"

#include <charconv>

namespace zelk::system::console {

std::optional<std::uint32_t> parse_active_uid(std::string_view text) {
  constexpr std::string_view kKey = "ACTIVE_UID=";
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    const std::string_view digits = line.substr(kKey.size());
    std::uint32_t uid = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace zelk::system::console
