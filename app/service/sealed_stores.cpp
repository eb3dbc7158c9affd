/*
 * Connects the generic migrate_store template to the two sealed stores, giving each its file name,
 * its loader and a saver that seals for the machine. It also checks a pins file before its bytes
 * are handed on.
 */
#include "service/sealed_stores.hpp"

#include "identity/key.hpp"
#include "system/plain_file.hpp"
#include "trust/pins.hpp"
#include "trust/unattended.hpp"

namespace zelk::service::sealed_stores {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentityFile = "identity.bin";
constexpr std::string_view kUnattendedFile = "unattended.bin";

}  // namespace

Result<void> migrate_identity(const fs::path& user_dir, const fs::path& machine_dir,
                              const std::function<void(std::string_view)>& print_line) {
  return migrate_store(
      kIdentityFile, user_dir, machine_dir, [](const fs::path& path) { return identity::load_device_key(path); },
      [&](const fs::path& path, const identity::DeviceKey& key) {
        // Sealed with the machine scope, so the key is sealed for the machine rather than for the
        // user; the line is printed only when this save succeeds.
        auto saved = identity::save_device_key(path, key, seal::Scope::Machine);
        if (saved) print_line("kept the ID this PC already had");
        return saved;
      },
      print_line);
}

Result<void> migrate_unattended(const fs::path& user_dir, const fs::path& machine_dir,
                                const std::function<void(std::string_view)>& print_line) {
  return migrate_store(
      kUnattendedFile, user_dir, machine_dir, [](const fs::path& path) { return unattended::load_record(path); },
      [](const fs::path& path, const unattended::Unattended& record) {
        return unattended::save_record(path, record, true);
      },
      print_line);
}

Result<std::optional<std::string>, Error> read_pins_file(const fs::path& path) {
  // The read is capped at pins::kMaxPinsFileBytes.
  auto text = system::plain_file::read_all(path, pins::kMaxPinsFileBytes);
  if (!text) {
    // A missing file is not an error: it gives an empty optional.
    if (system::plain_file::not_found(text.error())) return std::optional<std::string>();
    return fail(Error(text.error()));
  }
  // The parsed pins are discarded; parsing only rejects text that the agent could not load, and
  // the raw text is what is returned.
  if (auto pins = pins::parse_pins(*text); !pins) return fail(Error(pins.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace zelk::service::sealed_stores
