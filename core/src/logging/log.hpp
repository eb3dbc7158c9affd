// The structured logging facility: events with a level, a target (the module
// path, such as "zelk_remote_app::agent"), a message and named fields.
//
// Nothing is written until a sink is installed (see `install`); until then, and
// for events the filter rejects, an event costs one relaxed atomic load.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace zelk::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named value attached to an event.
struct Field {
  enum class Form : std::uint8_t {
    Display,  // written as its display text
    Debug,    // a string in double quotes, backslashes and quotes escaped
    Plain,    // numbers and booleans
  };
  std::string_view name;
  std::string value;
  Form form = Form::Display;
};

// A field written as its display text (errors, paths, addresses).
template <class T>
Field display(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value), Field::Form::Display};
}

// A field written in debug form: a quoted string.
inline Field debug(std::string_view name, std::string_view value) {
  return Field{name, std::string(value), Field::Form::Debug};
}

// A number or a boolean.
template <class T>
  requires std::is_arithmetic_v<T>
Field value(std::string_view name, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Field{name, v ? "true" : "false", Field::Form::Plain};
  } else {
    return Field{name, fmt::format("{}", v), Field::Form::Plain};
  }
}

// The level filter: comma-separated directives, each a level alone ("debug"),
// a target alone (every level for that target) or "target=level". The longest
// matching target prefix wins; "off" silences.
class Filter;

// Installs the process-wide filter and line writer. Called at most once per
// process (a second call is a programming error).
using Sink = std::function<void(std::string_view line)>;
void install(std::shared_ptr<const Filter> filter, Sink sink);

// Whether an event at this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event (if it passes the filter) as one line.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace zelk::log
