/*
 * Each folder comes from its environment variable when it exists, else from the platform side.
 */
#include "system/known_folders.hpp"

#include "system/env.hpp"

namespace zelk::system::known_folders {

std::optional<std::filesystem::path> local_app_data() {
  // Even an empty value wins here.
  if (auto value = env::var("LOCALAPPDATA")) return std::filesystem::path(*value);
  return fallback_local_app_data();
}

std::filesystem::path program_data() {
  if (auto value = env::var("ProgramData")) return std::filesystem::path(*value);
  return default_program_data();
}

}  // namespace zelk::system::known_folders
