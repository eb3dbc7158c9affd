/*
 * Makes symbolic links. On Windows this uses the system call and then checks the link for a
 * reparse-point attribute; elsewhere it uses std::filesystem. Failures come back as false, never
 * as exceptions.
 */
#include "support/files.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelk::test {

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
#ifdef _WIN32
  // MinGW's std::filesystem neither makes nor sees links.
  if (!::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0)) {
    return false;
  }
  // This check catches a call that reported success yet made no link.
  const DWORD attributes = ::GetFileAttributesW(link.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  if (folder) std::filesystem::create_directory_symlink(target, link, ec);
  else std::filesystem::create_symlink(target, link, ec);
  return !ec;
#endif
}

}  // namespace zelk::test
