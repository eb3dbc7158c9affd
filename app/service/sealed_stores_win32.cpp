// The identity and unattended-record stores need libsodium, which is not
// built for Windows yet. A user without those files loses nothing and the
// installation goes on; one who has them is stopped with a clear error before
// the service starts with a new identity in their place.
#include <fmt/format.h>

#include "service/sealed_stores.hpp"

namespace zelk::service::sealed_stores {
namespace {

namespace fs = std::filesystem;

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

Result<void> migrate_unattended(const fs::path& user_dir, const fs::path& machine_dir) {
  return refuse_if_present(user_dir, machine_dir, "unattended.bin");
}

}  // namespace zelk::service::sealed_stores
