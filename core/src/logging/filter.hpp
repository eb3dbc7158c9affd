// The level filter: which events, by level and target, reach the log.
//
// Syntax: comma-separated directives, blanks around each one ignored, empty ones
// skipped.
//   "debug"                  a level alone sets the default for every target
//   "zelk_remote_app=trace"  a target with a level
//   "zelk_remote_app"        a target alone lets every level through for it
// Levels are trace, debug, info, warn, error and off, in any capitals. A target
// matches an event target that equals it or continues it after "::", so
// "zelk_remote_core::signal" covers "zelk_remote_core::signal::ws" but not
// "zelk_remote_core::signals". The longest matching target decides; a later
// directive for the same target replaces an earlier one. An event whose target
// no directive matches and for which no default was given is not written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"

namespace zelk::log {

// Immutable once built; shared read-only by every emitting thread.
class Filter {
 public:
  // The directives, or nothing when one of them does not parse or none is given.
  static std::optional<Filter> parse(std::string_view directives);

  // Every target at INFO and above.
  static Filter info();

  // For the raw value of a filter variable: unset, not valid UTF-8, empty or
  // unparsable all give `info()`.
  static Filter from_variable(std::optional<std::string_view> raw);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive lets through; nothing when every
  // directive is "off".
  std::optional<Level> most_verbose() const;

 private:
  // The least severe level let through, as a `Level` value; kOff lets nothing through.
  static constexpr std::uint8_t kOff = 5;
  struct Directive {
    std::string target;  // empty for the default
    std::uint8_t threshold = kOff;
  };
  const Directive* match(std::string_view target) const;

  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives_;
};

}  // namespace zelk::log
