// The process's own memory figures, as the kernel keeps them.
#pragma once

#include <fstream>
#include <string>

namespace zelk::bench {

// A size line of /proc/self/status ("VmRSS", "VmHWM", ...) in KiB; 0 when
// it is missing.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}

// The resident size now.
inline long resident_kib() { return status_kib("VmRSS"); }

// The peak resident size since the process started or since the last
// `reset_peak_resident`.
inline long peak_resident_kib() { return status_kib("VmHWM"); }

// Starts the peak anew from the resident size now.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zelk::bench
