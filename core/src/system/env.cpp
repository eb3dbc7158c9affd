/*
 * Narrows var to well-formed UTF-8; a value with an unpaired surrogate gives nothing.
 */
#include "system/env.hpp"

#include "system/utf.hpp"

namespace zelk::system::env {

std::optional<std::string> var_unicode(std::string_view name) {
  auto value = var(name);
  if (!value || !utf::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace zelk::system::env
