// Drives C: and D: mapped to folders of a temporary folder, with the roots of
// a user "alice" on them, for the file-transfer tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "files/fs_win.hpp"
#include "files/native.hpp"
#include "files/roots.hpp"
#include "support/files.hpp"

namespace zelk::test {

// Test paths are written on C: and D: ("C:\Users\alice"); path() gives the
// text the file operations take for one. On Linux that is the text itself,
// the roots' mounts placing the drives; on Windows, where paths are real,
// each drive is a folder of the temporary folder, spelled as the system
// spells it ("C:\Users\me\Temp\zelk-test-1\C\Users\alice").
class MappedDrives {
 public:
  MappedDrives() {
    const auto base = std::filesystem::canonical(dir_.path());
    for (const char* folder : {"C/Users/alice/Documents", "C/Users/alice/Desktop", "C/Users/bob",
                               "C/Users/Public/Documents", "C/Windows/System32", "C/Program Files",
                               "C/ProgramData", "D/data"}) {
      std::filesystem::create_directories(base / folder);
    }
#ifdef _WIN32
    prefix_ = files::native::canonical_path(roots, base.string()).value();
#else
    roots.mounts = {files::DriveMount{'C', base / "C"}, files::DriveMount{'D', base / "D"}};
#endif
    roots.user_key = "alice";
    roots.profile = path("C:\\Users\\alice");
    roots.drives = {path("C:\\"), path("D:\\")};
    roots.protected_folders = {path("C:\\Windows"), path("C:\\Program Files"), path("C:\\Program Files (x86)"),
                               path("C:\\ProgramData")};
    roots.known_folders = {path("C:\\Users\\alice\\Desktop"), path("C:\\Users\\alice\\Documents")};
    roots.user_profiles = path("C:\\Users");
    roots.public_folder = path("C:\\Users\\Public");
    roots.downloads = path("C:\\Users\\alice\\Downloads");
  }

  // The text the file operations take for a path on the mapped drives; any
  // other text (relative, UNC, drive-relative) as it is.
  std::string path(std::string_view text) const {
#ifdef _WIN32
    const bool on_drive = text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/') &&
                          ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    if (on_drive) return prefix_ + '\\' + text[0] + '\\' + std::string(text.substr(3));
#endif
    return std::string(text);
  }

  // The real path of a path on the mapped drives, written either way.
  std::filesystem::path native(std::string_view path) const {
#ifdef _WIN32
    if (path.starts_with(prefix_ + '\\')) return std::filesystem::path(std::string(path));
#endif
    std::filesystem::path out = std::filesystem::canonical(dir_.path()) / std::string(1, path[0]);
    std::string rest(path.substr(3));
    for (auto& c : rest) {
      if (c == '\\') c = '/';
    }
    return rest.empty() ? out : out / rest;
  }

  const std::filesystem::path& base() const { return dir_.path(); }

  // A source that always finds "alice" at the console with these roots.
  files::RootsSource source() const {
    return files::RootsSource{[] { return Result<std::string, files::FilesError>("alice"); },
                              [roots = roots] { return Result<files::FileRoots, files::FilesError>(roots); }};
  }

  files::FileRoots roots;

 private:
  TempDir dir_;
  std::string prefix_;  // Windows: the temporary folder's own spelling
};

}  // namespace zelk::test
