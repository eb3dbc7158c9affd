// Drives C: and D: mapped to folders of a temporary folder, with the roots of
// a user "alice" on them, for the file-transfer tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "files/fs_win.hpp"
#include "files/roots.hpp"
#include "support/files.hpp"

namespace zelk::test {

class MappedDrives {
 public:
  MappedDrives() {
    const auto base = std::filesystem::canonical(dir_.path());
    for (const char* folder : {"C/Users/alice/Documents", "C/Users/alice/Desktop", "C/Users/bob",
                               "C/Users/Public/Documents", "C/Windows/System32", "C/Program Files",
                               "C/ProgramData", "D/data"}) {
      std::filesystem::create_directories(base / folder);
    }
    roots.user_key = "alice";
    roots.profile = "C:\\Users\\alice";
    roots.drives = {"C:\\", "D:\\"};
    roots.protected_folders = {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData"};
    roots.known_folders = {"C:\\Users\\alice\\Desktop", "C:\\Users\\alice\\Documents"};
    roots.user_profiles = "C:\\Users";
    roots.public_folder = "C:\\Users\\Public";
    roots.downloads = "C:\\Users\\alice\\Downloads";
    roots.mounts = {files::DriveMount{'C', base / "C"}, files::DriveMount{'D', base / "D"}};
  }

  // The real path of a Windows path on the mapped drives.
  std::filesystem::path native(std::string_view path) const {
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
};

}  // namespace zelk::test
