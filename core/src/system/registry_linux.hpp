// The Linux stand-in for the machine registry.
//
// Strings: the Windows version values come from os-release(5):
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion  ProductName        <- NAME
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion  CurrentBuildNumber <- VERSION_ID
// (NAME rather than PRETTY_NAME, which usually repeats the version already
// given by VERSION_ID.) No other string value exists.
//
// DWORDs: a file store, one folder per key element and one file per value
// holding the value's raw bytes; key and value names are matched without
// regard to ASCII case, as the registry does.
#pragma once

#include <filesystem>
#include <optional>

#include "system/registry.hpp"

namespace zelk::system::registry {

// Stateless apart from its two paths; safe to use from any thread.
class FileRegistry final : public Hklm {
 public:
  struct Paths {
    // The file-system root that holds etc/os-release (or usr/lib/os-release).
    std::filesystem::path root = "/";
    // Where the key folders live; nothing means "registry" in the machine
    // data folder, looked up at each call.
    std::optional<std::filesystem::path> store;
  };

  FileRegistry() = default;
  explicit FileRegistry(Paths paths) : paths_(std::move(paths)) {}

  Result<std::u16string, OsError> read_string(std::string_view subkey,
                                              std::string_view name) const override;
  Result<std::unique_ptr<Key>, OsError> create_key(std::string_view subkey) override;

 private:
  Paths paths_;
};

}  // namespace zelk::system::registry
