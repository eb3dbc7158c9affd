/*
 * Stands in for the registry on Linux. `read_string` answers only two names under the
 * current-version key, taken from os-release fields with their shell quoting undone. `create_key`
 * turns a backslash path into nested folders under the store folder, lowercasing each element.
 * Each value of a `FileKey` is a file holding its raw little-endian bytes, and `set_dword` writes
 * a temporary file and renames it over the value.
 */
#include "system/registry_linux.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "system/posix_linux.hpp"
#include "system/utf.hpp"
#include "system/win.hpp"

namespace zelk::system::registry {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, so the bytes of UTF-8 text pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// A name that can be one element of a path in the store.
bool is_storable(std::string_view name) {
  // Refusing empty names, dots, slashes and NUL keeps each element a single folder or file inside
  // the store.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One value of an os-release assignment, with the shell quoting the format
// allows: double quotes (with \" \\ \$ \` escapes), single quotes, or a bare
// word with backslash escapes.
std::string unquote(std::string_view raw) {
  std::string out;
  if (!raw.empty() && raw.front() == '"') {
    // Stops at the first unescaped quote, or at the end when none closes. For example, "a\"b"
    // gives a"b, while a backslash before any other character is kept.
    for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() &&
          std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out.push_back(raw[i]);
    }
  } else if (!raw.empty() && raw.front() == '\'') {
    // Single quotes take no escapes; without a closing quote the rest of the line is taken.
    const auto end = raw.find('\'', 1);
    out = raw.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash is dropped and the character after it kept as is; a trailing backslash stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
  }
  return out;
}

Result<std::string, OsError> read_file(const std::filesystem::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(OsError::last());
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The value of `key` in os-release(5): /etc/os-release, or /usr/lib/os-release
// when the first does not exist.
Result<std::string, OsError> read_os_release(const std::filesystem::path& root, std::string_view key) {
  auto text = read_file(root / "etc/os-release");
  // The second file is tried only when the first is missing, not when it cannot be read.
  if (!text && text.error().code == ENOENT) text = read_file(root / "usr/lib/os-release");
  if (!text) return fail(text.error());
  std::optional<std::string> found;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    // The text before '=' must equal the key exactly, so a blank before '=' makes the line not
    // match.
    if (std::string_view(line).substr(start, eq - start) != key) continue;
    auto raw = std::string_view(line).substr(eq + 1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    found = unquote(raw);  // a later assignment wins, as in the shell
  }
  // The format's own default for a missing NAME.
  if (!found && key == "NAME") found = "Linux";
  // A key that is absent and has no default reads as ENOENT.
  if (!found) return fail(OsError::from_errno(ENOENT));
  return *found;
}

// A key of the store: a folder holding one "<name>.value" file per value.
// Owned by one thread at a time.
class FileKey final : public Key {
 public:
  explicit FileKey(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::uint32_t, OsError> query_dword(std::string_view name) const override {
    if (!is_storable(name)) return fail(OsError::from_errno(EINVAL));
    posix::UniqueFd fd(::open(value_path(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(OsError::last());
    // Five bytes are read so that a fifth shows the value is longer than four. Shorter data keep
    // zeros, so bytes 01 02 give 0x0201.
    std::array<std::uint8_t, 5> data{};
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(OsError::last());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > 4) return fail(OsError::from_errno(EOVERFLOW));
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  }

  Result<void, OsError> set_dword(std::string_view name, std::uint32_t value) override {
    if (!is_storable(name)) return fail(OsError::from_errno(EINVAL));
    // Written beside the target and renamed over it, so a reader sees the old
    // value or the new one, never a part.
    std::string temp = (dir_ / ".tmp.XXXXXX").string();
    // mkostemp fills in the X's with a unique name and creates the file in the key's folder, so
    // the rename stays on one file system.
    posix::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return fail(OsError::last());
    // Stored little-endian: 0x12345678 is written as 78 56 34 12, the order `query_dword` reads
    // back.
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF),
                           static_cast<char>((value >> 24) & 0xFF)};
    auto written = posix::write_all(fd.get(), std::string_view(bytes, sizeof bytes));
    if (written && ::fsync(fd.get()) != 0) written = fail(OsError::last());
    if (written && ::rename(temp.c_str(), value_path(name).c_str()) != 0) {
      written = fail(OsError::last());
    }
    if (!written) ::unlink(temp.c_str());
    return written;
  }

 private:
  std::filesystem::path value_path(std::string_view name) const {
    // Lowercasing makes names that differ only in case share one file.
    return dir_ / (ascii_lower(name) + ".value");
  }

  std::filesystem::path dir_;
};

}  // namespace

Result<std::u16string, OsError> FileRegistry::read_string(std::string_view subkey,
                                                          std::string_view name) const {
  // Any other key reads as missing.
  if (!equals_ignoring_case(subkey, win::kCurrentVersionKey)) {
    return fail(OsError::from_errno(ENOENT));
  }
  std::string_view field;
  if (equals_ignoring_case(name, "ProductName")) {
    field = "NAME";
  } else if (equals_ignoring_case(name, "CurrentBuildNumber")) {
    field = "VERSION_ID";
  } else {
    return fail(OsError::from_errno(ENOENT));
  }
  auto value = read_os_release(paths_.root, field);
  if (!value) return fail(value.error());
  return utf::to_utf16(*value);
}

Result<std::unique_ptr<Key>, OsError> FileRegistry::create_key(std::string_view subkey) {
  // The store folder is `paths_.store` when set, else "registry" under the machine data folder.
  std::filesystem::path dir =
      paths_.store ? *paths_.store : win::machine_data_dir() / "registry";
  std::size_t start = 0;
  // `<=` lets the element after the last backslash be handled, so "A\B" gives a/b. An empty subkey
  // or a trailing backslash yields an empty element, which fails with EINVAL.
  while (start <= subkey.size()) {
    const auto end = std::min(subkey.find('\\', start), subkey.size());
    const auto element = subkey.substr(start, end - start);
    if (!is_storable(element)) return fail(OsError::from_errno(EINVAL));
    dir /= ascii_lower(element);
    start = end + 1;
  }
  if (auto made = posix::create_dirs(dir); !made) return fail(made.error());
  return std::make_unique<FileKey>(std::move(dir));
}

Hklm& machine() {
  // Built on the first call; the language makes that construction happen once even with several
  // threads.
  static FileRegistry registry;
  return registry;
}

}  // namespace zelk::system::registry
