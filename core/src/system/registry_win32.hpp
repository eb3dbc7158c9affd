// The machine registry through the Win32 registry functions.
#pragma once

#include <string>

#include "system/registry.hpp"
#include "system/win32_support.hpp"

namespace zelk::system::registry {

// HKEY_LOCAL_MACHINE (the 64-bit view), or for tests another hive and a key
// under which every subkey is looked up. Stateless apart from those two;
// safe to use from any thread.
class SystemRegistry final : public Hklm {
 public:
  SystemRegistry() = default;
  SystemRegistry(HKEY root, std::string base) : root_(root), base_(std::move(base)) {}

  Result<std::u16string, OsError> read_string(std::string_view subkey, std::string_view name) const override;
  Result<std::unique_ptr<Key>, OsError> create_key(std::string_view subkey) override;

 private:
  std::wstring full_path(std::string_view subkey) const;

  HKEY root_ = HKEY_LOCAL_MACHINE;
  std::string base_;
};

}  // namespace zelk::system::registry
