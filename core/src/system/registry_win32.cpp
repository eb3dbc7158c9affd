/*
 * Implements the machine registry through the Win32 registry calls. SystemRegistry joins its
 * optional base key and a subkey into one path under its root hive. It reads string values into a
 * buffer that grows until the value fits. It also opens or creates keys, handing each back as a
 * SystemKey that owns the HKEY, reads and writes four-byte values and closes its handle when
 * destroyed. machine() gives out one shared instance on HKEY_LOCAL_MACHINE.
 */
#include "system/registry_win32.hpp"

#include <cstring>

namespace zelk::system::registry {
namespace {

// An open key with query and set rights. Owned by one thread at a time.
class SystemKey final : public Key {
 public:
  explicit SystemKey(HKEY key) : key_(key) {}
  ~SystemKey() override { ::RegCloseKey(key_); }
  SystemKey(const SystemKey&) = delete;
  SystemKey& operator=(const SystemKey&) = delete;

  Result<std::uint32_t, OsError> query_dword(std::string_view name) const override {
    // Four zeroed bytes, whatever the type: a shorter value reads as its
    // bytes followed by zeros, a longer one fails with ERROR_MORE_DATA.
    std::uint8_t data[4] = {};
    DWORD size = sizeof data;
    const LSTATUS status =
        ::RegQueryValueExW(key_, win32::wide(name).c_str(), nullptr, nullptr, data, &size);
    if (status != ERROR_SUCCESS) return fail(win32::hresult_error(static_cast<std::uint32_t>(status)));
    // Bytes are joined least significant first: 01 02 00 00 gives 0x0201, which is 513.
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  }

  Result<void, OsError> set_dword(std::string_view name, std::uint32_t value) override {
    const DWORD data = value;
    const LSTATUS status = ::RegSetValueExW(key_, win32::wide(name).c_str(), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (status != ERROR_SUCCESS) return fail(win32::hresult_error(static_cast<std::uint32_t>(status)));
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

// With base "Test" and subkey "A\B" the path is "Test\A\B"; when either side is empty the other is
// used alone, with no backslash.
std::wstring SystemRegistry::full_path(std::string_view subkey) const {
  if (base_.empty()) return win32::wide(subkey);
  if (subkey.empty()) return win32::wide(base_);
  return win32::wide(base_ + "\\" + std::string(subkey));
}

Result<std::u16string, OsError> SystemRegistry::read_string(std::string_view subkey, std::string_view name) const {
  const std::wstring path = full_path(subkey);
  const std::wstring value_name = win32::wide(name);
  std::wstring buffer(64, L'\0');
  for (;;) {
    // The size is in bytes, and on ERROR_MORE_DATA the call sets it to the bytes the value needs.
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status = ::RegGetValueW(root_, path.c_str(), value_name.c_str(), RRF_RT_REG_SZ, nullptr,
                                          buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // Resizes to the reported size plus one spare character and retries; a value that grows
      // between calls just takes another turn of the loop.
      buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (status != ERROR_SUCCESS) return fail(win32::os_error(static_cast<std::uint32_t>(status)));
    buffer.resize(size / sizeof(wchar_t));
    return std::u16string(buffer.begin(), buffer.end());
  }
}

Result<std::unique_ptr<Key>, OsError> SystemRegistry::create_key(std::string_view subkey) {
  HKEY key = nullptr;
  const LSTATUS status =
      ::RegCreateKeyExW(root_, full_path(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return fail(win32::hresult_error(static_cast<std::uint32_t>(status)));
  // The SystemKey now owns the handle and closes it when dropped.
  return std::make_unique<SystemKey>(key);
}

Hklm& machine() {
  // Built once on first use; every caller shares this one instance.
  static SystemRegistry registry;
  return registry;
}

}  // namespace zelk::system::registry
