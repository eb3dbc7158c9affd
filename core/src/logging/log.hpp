// The structured logging facility: events with a level, a target (the module
// path, such as "zelk_remote_app::agent"), a message and named fields.
//
// Nothing is written until a sink is installed (see `install`); until then, and
// for events below the most verbose level any directive lets through, an event
// costs one relaxed atomic load.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "logging/filter.hpp"
#include "logging/level.hpp"

namespace zelk::log {

// A named value attached to an event. Control characters in the value are
// escaped in every form (see logging/line.hpp).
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

// A field written in debug form: a quoted string. (Not named `debug`: that
// name is the DEBUG event below, and a two-text call could not tell them apart.)
inline Field quoted(std::string_view name, std::string_view value) {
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

// Receives each finished line, "\n" included. Calls are serialised by the
// logger, so a sink needs no lock of its own; it should write the line in one
// piece and must not log.
using Sink = std::function<void(std::string_view line)>;

// The wall clock of the time stamps; replaceable so that tests get fixed lines.
using Clock = std::chrono::system_clock::time_point (*)();
inline std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// A filter and a line writer. Shared by every emitting thread: the filter and
// the clock are read-only, calls of the sink are serialised by `sink_mutex_`.
class Logger {
 public:
  Logger(std::shared_ptr<const Filter> filter, Sink sink, Clock clock = &system_now);

  bool enabled(Level level, std::string_view target) const;

  // Formats the event in the calling thread and hands the line to the sink.
  void emit(Level level, std::string_view target, std::string_view message,
            std::span<const Field> fields) const;

  const Filter& filter() const { return *filter_; }

 private:
  std::shared_ptr<const Filter> filter_;
  Sink sink_;
  Clock clock_;
  mutable std::mutex sink_mutex_;
};

// Installs the process-wide filter and line writer and publishes the filter's
// most verbose level for the per-event check. Called at most once per process:
// a second call panics with "Unable to install global subscriber".
void install(std::shared_ptr<const Filter> filter, Sink sink);

// Whether `install` has run.
bool installed();

// Whether an event at this level and target would be written. The fields of
// an event are built before the check inside `emit`; guard costly ones with this.
bool enabled(Level level, std::string_view target);

// Writes one event (if it passes the filter) as one line.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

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
