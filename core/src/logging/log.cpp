#include "logging/log.hpp"

#include <atomic>

#include "base/panic.hpp"
#include "logging/line.hpp"

namespace zelk::log {
namespace {

// Nothing passes until a logger is installed.
constexpr std::uint8_t kNothing = 5;

// The least severe level of the installed filter's most verbose directive:
// the check every event makes before anything else.
std::atomic<std::uint8_t> g_threshold{kNothing};

// Set once by `install` and never freed: threads may log until the very end
// of the process, static destruction included.
std::atomic<const Logger*> g_logger{nullptr};

}  // namespace

Logger::Logger(std::shared_ptr<const Filter> filter, Sink sink, Clock clock)
    : filter_(std::move(filter)), sink_(std::move(sink)), clock_(clock) {}

bool Logger::enabled(Level level, std::string_view target) const { return filter_->enabled(level, target); }

void Logger::emit(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) const {
  if (!enabled(level, target)) return;
  // Reused per thread so that a busy thread does not allocate for every line.
  thread_local std::string line;
  line.clear();
  append_line(line, clock_(), level, target, message, fields);
  const std::lock_guard lock(sink_mutex_);
  sink_(line);
}

void install(std::shared_ptr<const Filter> filter, Sink sink) {
  const std::optional<Level> verbose = filter->most_verbose();
  auto* logger = new Logger(std::move(filter), std::move(sink));
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    zelk::panic("Unable to install global subscriber");
  }
  g_threshold.store(verbose ? static_cast<std::uint8_t>(*verbose) : kNothing, std::memory_order_release);
}

bool installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < g_threshold.load(std::memory_order_relaxed)) return false;
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (static_cast<std::uint8_t>(level) < g_threshold.load(std::memory_order_relaxed)) return;
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->emit(level, target, message, fields);
}

}  // namespace zelk::log
