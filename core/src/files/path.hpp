// The path policy: Windows paths from the viewer taken apart, checked against
// the user's roots, and resolved on disk. Works on Windows paths on every
// platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/error.hpp"
#include "files/roots.hpp"

namespace zelk::files {

// A full path on a drive: "C:" + root + plain names.
struct FullPath {
  char drive = 'C';  // as written
  std::vector<std::string> names;

  // "C:\a\b"; "C:\" for the root.
  std::string text() const;
  friend bool operator==(const FullPath&, const FullPath&) = default;
};

// Splits the viewer's text ("\" and "/" separate; repeated separators and
// "." dropped). Relative, drive-relative, UNC and verbatim paths and ".."
// give NotFullPath; device names (CON, NUL, COM1 ... with any extension),
// streams (":"), control characters, <>"|?* and names ending in a dot or a
// blank give ReservedName, since Windows would not open them as written.
Result<FullPath, PathRefusal> split_full_path(std::string_view text);

// Whether `path` lies at or below `root`, component by component, ASCII
// letters in either case.
bool path_under_root(std::string_view path, std::string_view root);

// The policy for a plain full path; nothing when allowed. Text only.
std::optional<PathRefusal> path_allowed(const FileRoots& roots, std::string_view path);

// Resolves the viewer's text to the real path on disk: the policy on the
// text, then on the canonical form of its deepest existing ancestor (so a
// link into a protected place is refused). Touches the disk: runs on a
// blocking worker as the signed-in user.
Result<std::string, FilesError> parse_path(const FileRoots& roots, std::string_view text);

// The last name of a path ("" for a drive root).
std::string last_component(std::string_view path);
// Whether the text is a full path on a drive, so that a receive target is
// taken as it is rather than joined onto Downloads.
bool is_absolute_path(std::string_view text);
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace zelk::files
