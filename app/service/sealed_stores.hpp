// Moving the installing user's sealed stores (device identity, unattended-
// access record) into the machine data folder during the installation. Kept
// apart from the rest of the set-up because the stores need libsodium, which
// the Windows build does not have yet (sealed_stores_win32.cpp says so).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/error.hpp"
#include "system/installing_user.hpp"

namespace zelk::service::sealed_stores {

// Whether the file's metadata can be read (following a link); a file that
// cannot be examined counts as absent, so it gets migrated.
inline bool examinable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// Runs `read` with the installing user's rights and data folder: the user's
// stores are read as that user, never with the installation's own rights.
template <class F>
Result<std::invoke_result_t<F&>> as_installing_user(F&& read) {
  auto acting = system::installing_user::act_as_installing_user();
  if (!acting) return fail(Error(acting.error()));
  return read();
}

// "identity.bin": unless the machine folder's can be examined, the user's key
// is saved sealed for the machine and `print_line` gets "kept the ID this PC
// already had".
Result<void> migrate_identity(const std::filesystem::path& user_dir, const std::filesystem::path& machine_dir,
                              const std::function<void(std::string_view)>& print_line);

// "unattended.bin": unless the machine folder's can be examined, the user's
// record is saved sealed for the machine.
Result<void> migrate_unattended(const std::filesystem::path& user_dir, const std::filesystem::path& machine_dir);

}  // namespace zelk::service::sealed_stores
