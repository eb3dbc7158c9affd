// UTF-8 and UTF-16 text at the operating-system boundary: environment values,
// registry strings and the like arrive in one form and are used in the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::system::utf {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes the well-formed sequence at `bytes[pos]` and moves `pos` past it;
// nothing (and `pos` unchanged) when the bytes there are not one.
std::optional<char32_t> decode_one(std::string_view bytes, std::size_t& pos);

// The number of characters (Unicode scalar values) of valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The first `count` characters of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t count);

// The bytes as UTF-8 text: each byte that does not start a well-formed
// sequence becomes U+FFFD, as in `to_utf16`.
std::string lossy_utf8(std::string_view bytes);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view units);

// UTF-8 to UTF-16; each byte that does not start a well-formed sequence
// becomes U+FFFD.
std::u16string to_utf16(std::string_view bytes);

// The text without white space (the Unicode White_Space property) at either
// end. Bytes that are not UTF-8 are never treated as white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace zelk::system::utf
