// HKEY_LOCAL_MACHINE as far as this program uses it: reading string values,
// and reading and writing one DWORD policy value. The rules built on top
// (length limits, which bits to set) live in system::win; the interface only
// moves data, so that a fake can stand in for it in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelk::system::registry {

// An open key, closed when released. Owned by one thread at a time.
class Key {
 public:
  virtual ~Key() = default;

  // The value's data read into four zeroed bytes, little-endian, whatever its
  // type; an error when the value is absent or longer than four bytes.
  virtual Result<std::uint32_t, OsError> query_dword(std::string_view name) const = 0;

  // Writes the value as a REG_DWORD.
  virtual Result<void, OsError> set_dword(std::string_view name, std::uint32_t value) = 0;
};

// The machine-wide registry hive. Implementations may be called from any
// thread; they keep no state between calls beyond what the hive holds.
class Hklm {
 public:
  virtual ~Hklm() = default;

  // A REG_SZ value under `subkey` (backslash separated) as the UTF-16 units
  // it holds, terminating NULs included when stored; an error when the key
  // or the value is missing or the value is not a string.
  virtual Result<std::u16string, OsError> read_string(std::string_view subkey,
                                                      std::string_view name) const = 0;

  // Opens `subkey` for querying and setting values, creating it and its
  // missing parents when needed.
  virtual Result<std::unique_ptr<Key>, OsError> create_key(std::string_view subkey) = 0;
};

// The machine's own registry (on Linux, the stand-in of registry_linux.hpp).
Hklm& machine();

}  // namespace zelk::system::registry
