/*
 * Takes Windows path text apart and applies the file policy to it, the same way on every platform.
 * `components` splits any path into a prefix, a root marker and names; `path_under_root`,
 * `path_allowed`, `last_component` and `is_absolute_path` all work on that list. `split_full_path`
 * is stricter and keeps only drive-rooted paths of plain names. `parse_path` chains them: split,
 * check the text, walk up to the deepest ancestor on disk, check its canonical form, then rejoin
 * the missing names.
 */
#include "files/path.hpp"

#include <algorithm>
#include <array>

#include "files/native.hpp"

namespace zelk::files {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Only A to Z are folded, so bytes of multi-byte UTF-8 characters must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Only the first two characters count: "C:", "c:x" and "C:\" all pass, while "1:" does not.
bool is_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Whether Windows would treat the name as a device, a stream or alter it.
bool reserved_name(std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  }
  if (name.back() == '.' || name.back() == ' ') return true;
  // The device test uses the text before the first dot with trailing blanks cut, so "nul .txt"
  // gives "nul" and "CON.tar.gz" gives "CON".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (const auto device : kDevices) {
    if (same_name(base, device)) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9 match, but "COM0" and "COM10" do not.
  if (base.size() == 4 && (same_name(base.substr(0, 3), "com") || same_name(base.substr(0, 3), "lpt")) &&
      base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  return false;
}

// The components of a path by Windows rules: the prefix ("C:", "\\?\C:",
// "\\server\share"), the root as "\", then the names; "." dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // Only a backslash ends the verbatim prefix: "\\?\C:\a" gives "\\?\C:", "\", "a".
  if (path.starts_with("\\\\?\\")) {
    const auto end = path.find('\\', 4);
    out.push_back(path.substr(0, end));
    at = end == std::string_view::npos ? path.size() : end;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // \\server\share
    auto end = path.find_first_of("\\/", 2);
    // The prefix takes both server and share: "\\srv\sh\x" gives "\\srv\sh". With no share, the
    // whole text is the prefix.
    if (end != std::string_view::npos) end = path.find_first_of("\\/", end + 1);
    out.push_back(path.substr(0, end));
    at = end == std::string_view::npos ? path.size() : end;
  } else if (is_drive_prefix(path)) {
    out.push_back(path.substr(0, 2));
    at = 2;
  }
  // The root marker goes in only when a separator follows the prefix. So "C:a" gives ["C:", "a"],
  // and "C:\a" gives ["C:", "\", "a"].
  if (at < path.size() && is_separator(path[at])) out.push_back("\\");
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    const auto end = std::min(path.find_first_of("\\/", at), path.size());
    const auto name = path.substr(at, end - at);
    // ".." is kept as an ordinary name here.
    if (!name.empty() && name != ".") out.push_back(name);
    at = end;
  }
  return out;
}

}  // namespace

std::string FullPath::text() const {
  std::string out{drive, ':', '\\'};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out += names[i];
  }
  return out;
}

Result<FullPath, PathRefusal> split_full_path(std::string_view text) {
  if (!is_drive_prefix(text) || text.size() < 3 || !is_separator(text[2])) return fail(PathRefusal::NotFullPath);
  FullPath out{text[0], {}};
  std::size_t at = 3;
  while (at < text.size()) {
    const auto end = std::min(text.find_first_of("\\/", at), text.size());
    const auto name = text.substr(at, end - at);
    // At the last name `end` equals the size, so `at` passes it and the loop stops. A trailing
    // separator gives an empty name, which is skipped.
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(PathRefusal::NotFullPath);
    if (reserved_name(name)) return fail(PathRefusal::ReservedName);
    out.names.emplace_back(name);
  }
  return out;
}

bool path_under_root(std::string_view path, std::string_view root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (!same_name(p[i], r[i])) return false;
  }
  return true;
}

std::optional<PathRefusal> path_allowed(const FileRoots& roots, std::string_view path) {
  // The order decides. The profile is allowed even inside a protected folder. Next come protected
  // folders and the two system folders at any drive root, then other users' profiles (with the
  // public folder let through). Only after that is the drive list checked.
  if (path_under_root(path, roots.profile)) return std::nullopt;
  for (const auto& folder : roots.protected_folders) {
    if (path_under_root(path, folder)) return PathRefusal::SystemFolder;
  }
  const auto parts = components(path);
  if (parts.size() >= 3 && parts[1] == "\\" &&
      (same_name(parts[2], "$recycle.bin") || same_name(parts[2], "System Volume Information"))) {
    return PathRefusal::SystemFolder;
  }
  if (roots.user_profiles && path_under_root(path, *roots.user_profiles)) {
    if (roots.public_folder && path_under_root(path, *roots.public_folder)) return std::nullopt;
    return PathRefusal::OtherUser;
  }
  for (const auto& drive : roots.drives) {
    if (path_under_root(path, drive)) return std::nullopt;
  }
  return PathRefusal::NotFixedDrive;
}

Result<std::string, FilesError> parse_path(const FileRoots& roots, std::string_view text) {
  auto full = split_full_path(text);
  if (!full) return fail(FilesError(full.error()));
  const std::string plain = full->text();
  if (auto refusal = path_allowed(roots, plain)) return fail(FilesError(*refusal));
  // The deepest ancestor that exists.
  FullPath ancestor = *full;
  std::vector<std::string> missing;
  // For "C:\d\new\f.txt" where only "C:\d" exists, `missing` ends as ["new", "f.txt"], in path
  // order.
  for (;;) {
    auto meta = native::metadata(roots, ancestor.text(), true);
    if (meta) break;
    if (ancestor.names.empty()) return fail(FilesError(IoError{IoError::Kind::NotFound, {}}));
    missing.insert(missing.begin(), std::move(ancestor.names.back()));
    ancestor.names.pop_back();
  }
  auto canonical = native::canonical_path(roots, ancestor.text());
  if (!canonical) return fail(std::move(canonical.error()));
  if (auto refusal = path_allowed(roots, *canonical)) return fail(FilesError(*refusal));
  std::string out = std::move(*canonical);
  // The rejoined names passed `split_full_path`: none is "..", and none holds a separator.
  for (const auto& name : missing) out = join_path(out, name);
  return out;
}

std::string last_component(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return {};
  const auto last = parts.back();
  // "C:\" and "\\srv\sh" both give "".
  if (last == "\\" || is_drive_prefix(last) || last.starts_with("\\\\")) return {};
  return std::string(last);
}

bool is_absolute_path(std::string_view text) {
  const auto parts = components(text);
  // True for "C:\x" and "\\srv\sh\x", false for "C:x" and "\x".
  return parts.size() >= 2 && parts[0] != "\\" && parts[1] == "\\";
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // "C:\" plus "a" gives "C:\a". An empty folder gives the bare name.
  if (!out.empty() && !is_separator(out.back())) out.push_back('\\');
  out += name;
  return out;
}

}  // namespace zelk::files
