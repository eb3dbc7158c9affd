#include <cstdlib>

#include "system/env.hpp"

namespace zelk::system::env {

std::optional<std::string> var(std::string_view name) {
  // getenv would match "A=B" against the variable A; such a name, or one
  // with a NUL in it, names no variable.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace zelk::system::env
