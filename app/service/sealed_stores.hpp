// Moving the installing user's sealed stores (device identity, unattended-
// access record) into the machine data folder during the installation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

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

// Moves the store `file` of the installing user into the machine data folder,
// checked before it is moved. `load(path)` gives the store (nothing when the
// file is missing) or its error; `save(path, store)` writes it.
//
// The machine's own store stays when it loads, and the user's is then not
// read at all. A machine store that does not load is replaced by the user's;
// when the user has none it is left, with a line on `print_line` that says
// so. A user's store that does not load, or cannot be saved, is not moved and
// ends the installation with an error that names the file.
template <class Load, class Save>
Result<void> migrate_store(std::string_view file, const std::filesystem::path& user_dir,
                           const std::filesystem::path& machine_dir, Load&& load, Save&& save,
                           const std::function<void(std::string_view)>& print_line) {
  const auto target = machine_dir / file;
  std::optional<std::string> machine_damage;
  if (examinable(target)) {
    auto machine = load(target);
    if (machine && *machine) return {};
    if (!machine) machine_damage = Error(machine.error()).text();
  }
  const auto source = user_dir / file;
  const auto not_moved = [&](const std::filesystem::path& where, const Error& error) {
    return fail(Error(fmt::format("the user's {} was not moved to the machine data folder: {}: {}", file,
                                  where.string(), error.text())));
  };
  auto loaded = as_installing_user([&] { return load(source); });
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return not_moved(source, Error(loaded->error()));
  // A user's store with secret parts wipes itself when `loaded` goes.
  const auto& store = **loaded;
  if (!store) {
    if (machine_damage) {
      print_line(fmt::format("the machine's {} cannot be read and was left as it is: {}: {}", file, target.string(),
                             *machine_damage));
    }
    return {};
  }
  if (auto saved = save(target, *store); !saved) return not_moved(target, Error(saved.error()));
  return {};
}

// "identity.bin", sealed for the machine; `print_line` gets "kept the ID this
// PC already had" once the user's key is moved.
Result<void> migrate_identity(const std::filesystem::path& user_dir, const std::filesystem::path& machine_dir,
                              const std::function<void(std::string_view)>& print_line);

// "unattended.bin", sealed for the machine.
Result<void> migrate_unattended(const std::filesystem::path& user_dir, const std::filesystem::path& machine_dir,
                                const std::function<void(std::string_view)>& print_line);

// The bytes of a "pins.json" the agent can load (nothing when it is
// missing), or why it cannot.
Result<std::optional<std::string>, Error> read_pins_file(const std::filesystem::path& path);

}  // namespace zelk::service::sealed_stores
