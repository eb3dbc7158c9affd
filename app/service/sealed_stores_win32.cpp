// The identity and unattended-record stores need libsodium, which is not
// built for Windows yet. A user without those files loses nothing and the
// installation goes on; one who has them is stopped with a clear error before
// the service starts with a new identity in their place.
#include <fmt/format.h>

#include "json/parse.hpp"
#include "service/sealed_stores.hpp"
#include "system/plain_file.hpp"

namespace zelk::service::sealed_stores {
namespace {

namespace fs = std::filesystem;

// As the pin store's own limit: about a hundred bytes a pinned device.
constexpr std::uint64_t kMaxPinsFileBytes = 1024 * 1024;

Result<void> refuse_if_present(const fs::path& user_dir, const fs::path& machine_dir, std::string_view file) {
  if (examinable(machine_dir / file)) return {};
  auto present = as_installing_user([&] { return examinable(user_dir / file); });
  if (!present) return fail(std::move(present.error()));
  if (!*present) return {};
  return fail(Error(fmt::format(
      "the user's {} cannot be moved to the machine data folder: its store is not built for Windows yet", file)));
}

}  // namespace

Result<void> migrate_identity(const fs::path& user_dir, const fs::path& machine_dir,
                              const std::function<void(std::string_view)>& /*print_line*/) {
  return refuse_if_present(user_dir, machine_dir, "identity.bin");
}

Result<void> migrate_unattended(const fs::path& user_dir, const fs::path& machine_dir,
                                const std::function<void(std::string_view)>& /*print_line*/) {
  return refuse_if_present(user_dir, machine_dir, "unattended.bin");
}

// The pin store is not built for Windows either; its file is checked by its
// shape, an object whose members are all texts, before it is moved.
Result<std::optional<std::string>, Error> read_pins_file(const fs::path& path) {
  auto text = system::plain_file::read_all(path, kMaxPinsFileBytes);
  if (!text) {
    if (system::plain_file::not_found(text.error())) return std::optional<std::string>();
    return fail(Error(text.error()));
  }
  auto value = json::parse(*text);
  if (!value) return fail(Error(value.error()));
  const json::Object* members = value->as_object();
  if (!members) return fail(Error(json::Error::invalid_type(*value, "a map")));
  for (const json::Member& m : *members) {
    if (!m.value.as_string()) return fail(Error(json::Error::invalid_type(m.value, "a string")));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace zelk::service::sealed_stores
