#include <unistd.h>

#include <fstream>
#include <sstream>

#include "system/console.hpp"

namespace zelk::system::console {

std::uint32_t process_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::uint32_t> active_user_uid() {
  std::ifstream seat("/run/systemd/seats/seat0");
  if (!seat) return std::nullopt;
  std::ostringstream text;
  text << seat.rdbuf();
  return parse_active_uid(text.str());
}

}  // namespace zelk::system::console
