#include "system/win.hpp"

#include "system/known_folders.hpp"
#include "system/named_event.hpp"
#include "system/registry.hpp"
#include "system/utf.hpp"

namespace zelk::system::win {

namespace {

// The string read goes into 128 bytes: 64 UTF-16 units, the terminating NUL
// included.
constexpr std::size_t kStringUnits = 64;

}  // namespace

std::filesystem::path machine_data_dir() {
  return known_folders::program_data() / kMachineDataFolderName;
}

std::optional<std::string> read_hklm_string(const registry::Hklm& hklm, std::string_view subkey,
                                            std::string_view value) {
  auto data = hklm.read_string(subkey, value);
  if (!data) return std::nullopt;
  std::u16string_view units = *data;
  // A stored text without its NUL still needs room for the one the read adds.
  const bool terminated = !units.empty() && units.back() == u'\0';
  if (units.size() + (terminated ? 0 : 1) > kStringUnits) return std::nullopt;
  while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
  return utf::to_utf8(units);
}

std::optional<std::string> read_hklm_string(std::string_view subkey, std::string_view value) {
  return read_hklm_string(registry::machine(), subkey, value);
}

std::string os_description(const registry::Hklm& hklm) {
  const auto build = read_hklm_string(hklm, kCurrentVersionKey, "CurrentBuildNumber");
  const auto product = read_hklm_string(hklm, kCurrentVersionKey, "ProductName");
  const std::string joined = product.value_or("") + " " + build.value_or("");
  return std::string(utf::trim_white_space(joined));
}

std::string os_description() { return os_description(registry::machine()); }

Result<void, OsError> allow_service_sas(registry::Hklm& hklm) {
  auto key = hklm.create_key(kPolicySystemKey);
  if (!key) return fail(key.error());
  // An absent or unreadable value counts as no bit set.
  const std::uint32_t old = (*key)->query_dword(kSoftwareSasValue).value_or(0);
  if (old & 1u) return {};
  return (*key)->set_dword(kSoftwareSasValue, old | 1u);
}

Result<void, OsError> allow_service_sas() { return allow_service_sas(registry::machine()); }

Result<void, OsError> signal_sas_event() {
  // Open, never create: with no service holding the event there is nobody to ask.
  auto event = named_event::NamedEvent::open(kSasEventName);
  if (!event) return fail(event.error());
  return event->set();
}

}  // namespace zelk::system::win
