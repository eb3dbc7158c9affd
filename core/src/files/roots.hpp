// The signed-in user's roots: whose identity file work runs under, the
// profile, Downloads, the folders offered at the top, the fixed drives and
// the folders never open to the viewer. Every path here is a Windows path
// (drive letter, colon, backslashes) as UTF-8 text, on every platform.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::files {

// Who file work runs as when the host itself runs as the system account:
// the console user's token on Windows, the user's ids on Linux.
struct UserIdentity {
  std::shared_ptr<void> token;  // Windows: closed when the last copy goes
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;
};

// Where a drive letter lies on a system without drive letters (Linux, and
// the tests there): "C:" maps to a folder.
struct DriveMount {
  char letter = 'C';
  std::filesystem::path folder;
};

// Worked out once per console user (see files::fs_win::file_roots), then
// only read, by any thread.
struct FileRoots {
  std::string user_key;               // the console user these roots belong to
  std::optional<UserIdentity> user;   // present only when the host runs as the system account
  std::string profile;
  std::vector<std::string> drives;             // "C:\" ... in drive-letter order
  std::vector<std::string> protected_folders;  // Windows, Program Files (x86), ProgramData
  std::vector<std::string> known_folders;      // Desktop, Documents, Downloads that exist
  std::optional<std::string> user_profiles;
  std::optional<std::string> public_folder;
  std::string downloads;
  std::vector<DriveMount> mounts;  // empty on Windows
};

}  // namespace zelk::files
