// Strict parsing of one JSON text from outside input into a `Value`.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/value.hpp"

namespace zelk::json {

struct ParseOptions {
  // The deepest nesting of arrays and objects that is accepted, the outermost
  // one counted. 127 matches serde_json's recursion limit of 128: a 128th
  // level fails with "recursion limit exceeded".
  std::size_t max_depth = 127;
};

// Parses exactly one JSON value. White space (space, tab, line feed, carriage
// return) may stand before and after it; anything else after it fails with
// "trailing characters". A byte-order mark, comments, invalid UTF-8 inside a
// string and a number too large for a double all fail. Errors carry
// " at line L column C" in their text (bytes counted from 1).
Result<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace zelk::json
