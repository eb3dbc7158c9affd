// What every fuzz target shares: stopping on a fault, the rule for error
// texts and the round trip of a value read from outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "json/write.hpp"

namespace zelk::fuzz {

// The fuzzer's input as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run; libFuzzer keeps the input that got here.
[[noreturn]] inline void fault(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// A failure's display text ends up in a log line or a message, so it must be
// writable as a JSON string.
inline void check_error_text(const json::Error& e, std::string_view shown) {
  if (e.message().empty()) fault("empty error text", "");
  std::string out;
  json::Writer w(out);
  w.value(shown);
  if (!w.finish()) fault("error text is not UTF-8", shown);
}

inline void check_error_text(const json::Error& e) { check_error_text(e, e.text()); }

// The text `write_to` gives a JSON writer, or the writer's failure.
template <class WriteTo>
Result<std::string, json::Error> written_text(WriteTo write_to) {
  std::string out;
  json::Writer w(out);
  write_to(w);
  if (auto done = w.finish(); !done) return fail(done.error());
  return out;
}

// Whether a written text may hold a line feed: one that travels as one pipe
// or file line may not.
enum class Lines { Any, One };

// `value` was read from the input. Written by `write` it must read back by
// `read` to an equal value and write again to the same text; `noun` names it
// in the fault texts. Returns the written text.
template <class T, class Write, class Read>
std::string check_round_trip(std::string_view noun, const T& value, Write write, Read read, Lines lines = Lines::Any) {
  const std::string name(noun);
  auto text = write(value);
  if (!text) fault("a read " + name + " does not write", text.error().text());
  if (lines == Lines::One && text->find('\n') != std::string::npos) {
    fault("a written " + name + " holds a line feed", *text);
  }
  auto again = read(std::string_view(*text));
  if (!again) fault("a written " + name + " does not read", again.error().text() + "\n" + *text);
  if (!(*again == value)) fault(name + " changed on the way back", *text);
  auto rewritten = write(*again);
  if (!rewritten || *rewritten != *text) fault("second writing differs", *text);
  return std::move(*text);
}

}  // namespace zelk::fuzz
