#include "service/sealed_stores.hpp"

#include "identity/key.hpp"
#include "trust/unattended.hpp"

namespace zelk::service::sealed_stores {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentityFile = "identity.bin";
constexpr std::string_view kUnattendedFile = "unattended.bin";

}  // namespace

Result<void> migrate_identity(const fs::path& user_dir, const fs::path& machine_dir,
                              const std::function<void(std::string_view)>& print_line) {
  const auto target = machine_dir / kIdentityFile;
  if (examinable(target)) return {};
  auto loaded = as_installing_user([&] { return identity::load_device_key(user_dir / kIdentityFile); });
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(Error(loaded->error()));
  // The key wipes itself when `loaded` goes.
  const auto& key = **loaded;
  if (!key) return {};
  if (auto saved = identity::save_device_key(target, *key, seal::Scope::Machine); !saved) {
    return fail(Error(saved.error()));
  }
  print_line("kept the ID this PC already had");
  return {};
}

Result<void> migrate_unattended(const fs::path& user_dir, const fs::path& machine_dir) {
  const auto target = machine_dir / kUnattendedFile;
  if (examinable(target)) return {};
  auto loaded = as_installing_user([&] { return unattended::load_record(user_dir / kUnattendedFile); });
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(Error(loaded->error()));
  // The record's secret parts wipe themselves when `loaded` goes, saved or not.
  const auto& record = **loaded;
  if (!record) return {};
  if (auto saved = unattended::save_record(target, *record, true); !saved) return fail(Error(saved.error()));
  return {};
}

}  // namespace zelk::service::sealed_stores
