// The warnings a process wrote, for tests of throttled warnings: installs the
// process log (once per process, so such tests run in a child) and sums the
// counts of the lines of one warning.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace zelk::test {

class WarningLines {
 public:
  // Installs the process log at "warn", its lines kept here.
  static WarningLines& install() {
    static WarningLines lines;
    log::install(std::make_shared<const log::Filter>(*log::Filter::parse("warn")),
                 [](std::string_view l) { lines.add(l); });
    return lines;
  }

  // How many lines of `warning` there are, and the sum of their counts.
  std::pair<std::size_t, std::uint64_t> counted(std::string_view warning) const {
    std::lock_guard lock(mutex_);
    std::pair<std::size_t, std::uint64_t> written{0, 0};
    for (const std::string& l : lines_) {
      const auto count = l.find(" count=");
      if (l.find(warning) == std::string::npos || count == std::string::npos) continue;
      ++written.first;
      written.second += std::stoull(l.substr(count + 7));
    }
    return written;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& l : lines_) text += l;
    return text;
  }

 private:
  void add(std::string_view l) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(l);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zelk::test
