// Event levels, from the most verbose to the most severe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The level column of a log line: five characters, right-aligned.
constexpr std::string_view level_column(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

}  // namespace zelk::log
