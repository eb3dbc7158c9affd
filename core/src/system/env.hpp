// Environment variables, read the way the roles need them: a variable that
// exists counts as set even when its value is empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::system::env {

// The variable's value as bytes; nothing when it does not exist. An empty
// value is a value. On Windows the UTF-16 value arrives as WTF-8, so that an
// unpaired surrogate survives and `var_unicode` refuses it.
std::optional<std::string> var(std::string_view name);

// The value only when it is well-formed Unicode text (UTF-8); nothing when the
// variable does not exist or holds other bytes.
std::optional<std::string> var_unicode(std::string_view name);

}  // namespace zelk::system::env
