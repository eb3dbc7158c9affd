// The plain-text layout of one log line:
//   2026-12-13T21:08:51.123456Z  WARN zelk_remote_app::agent: message name=value "..."
// a UTC time stamp with microseconds, the level in five columns, the target,
// ": ", the message and each field as name=value, ended by "\n".
//
// Every control character in the target, the message and the field values is
// escaped (\n, \r, \t, otherwise \u{1b} and the like; bytes that are not UTF-8
// as \x{ff}), so that text from a peer can neither start a forged line nor
// reach a terminal as an escape sequence.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace zelk::log {

// Appends the text with control characters escaped; `quoted` writes the debug
// form instead: in double quotes, with backslashes and quotes escaped as well.
void append_escaped(std::string& out, std::string_view text, bool quoted);

// Appends "2026-12-13T21:08:51.123456Z" for the time in UTC.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when);

// Appends the whole line, "\n" included.
void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message, std::span<const Field> fields);

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields = {});

}  // namespace zelk::log
