/*
 * Linux fallbacks for the per-user and machine-wide data folders.
 */
#include "system/env.hpp"
#include "system/known_folders.hpp"

namespace zelk::system::known_folders {

std::optional<std::filesystem::path> fallback_local_app_data() {
  // The XDG base-directory rules: a relative XDG_DATA_HOME is ignored.
  if (auto xdg = env::var("XDG_DATA_HOME")) {
    std::filesystem::path path(*xdg);
    if (path.is_absolute()) return path;
  }
  // A relative XDG_DATA_HOME falls through to here; an empty HOME would give the relative
  // .local/share, so it is skipped.
  if (auto home = env::var("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::filesystem::path default_program_data() { return "/var/lib"; }

}  // namespace zelk::system::known_folders
