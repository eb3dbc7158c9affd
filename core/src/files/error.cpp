/*
 * Turns file errors into the texts the viewer sees. Each path refusal and each FilesError kind has
 * a fixed sentence. errno values are sorted into the few IoError kinds that have fixed texts, and
 * every other errno keeps the system's own message with its code. FilesError::text only hands off
 * to describe_error.
 */
#include "files/error.hpp"

#include <cerrno>

#include "base/variant.hpp"

namespace zelk::files {

std::string_view refusal_text(PathRefusal refusal) {
  switch (refusal) {
    case PathRefusal::NotFullPath: return "only full paths on the remote PC, like C:\\Users\\name\\Documents";
    case PathRefusal::SystemFolder: return "a Windows system folder";
    case PathRefusal::OtherUser: return "another user's files";
    case PathRefusal::NotFixedDrive: return "not on a fixed drive";
    case PathRefusal::ReservedName: return "a name that Windows reserves for devices or streams";
    case PathRefusal::PartFileName: return "a name ending in .zelk-part, which files still being received bear";
  }
  // Reached only for a value outside the six enumerators, such as a byte cast into PathRefusal; it
  // gets the NotFixedDrive text.
  return "not on a fixed drive";
}

// ENOENT and ENOTDIR both become NotFound, so a path running through a file reports the same as a
// missing one. The known kinds carry an empty text because describe_error supplies theirs.
IoError IoError::from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return IoError{Kind::NotFound, {}};
    case EACCES:
    case EPERM: return IoError{Kind::PermissionDenied, {}};
#ifdef EDQUOT
    case EDQUOT:
#endif
    case ENOSPC: return IoError{Kind::StorageFull, {}};
    // Only this kind keeps a text: strerror's message with the code, e.g. "No such device (os
    // error 19)".
    default: return IoError{Kind::Other, OsError::from_errno(err).text()};
  }
}

std::string describe_error(const FilesError& error) {
  return std::visit(
      Overloaded{
          [](const FilesError::NoUser&) { return std::string("no one is signed in on the remote PC"); },
          [](const FilesError::FilesKept&) { return std::string("the remote PC keeps its files"); },
          [](const FilesError::NotAllowed& e) { return std::string(refusal_text(e.refusal)); },
          [](const FilesError::NotAFile&) { return std::string("not a file"); },
          [](const FilesError::NotAFolder&) { return std::string("not a folder"); },
          [](const FilesError::AlreadyThere&) { return std::string("already there"); },
          [](const FilesError::Changed&) { return std::string("the file changed while it was being sent"); },
          [](const FilesError::Mismatch&) { return std::string("the copy did not match the original"); },
          [](const FilesError::Io& e) {
            switch (e.error.kind) {
              case IoError::Kind::NotFound: return std::string("not found");
              case IoError::Kind::PermissionDenied: return std::string("access denied");
              case IoError::Kind::StorageFull: return std::string("the disk is full");
              // Other leaves the switch so that its own stored text is returned: the os message
              // from from_errno, or the plain text given to IoError::other.
              case IoError::Kind::Other: break;
            }
            return e.error.text;
          },
          [](const FilesError::Os& e) { return e.text; },
          [](const FilesError::Dropped&) { return std::string("the connection dropped"); },
          [](const FilesError::Limit& e) { return e.text; },
      },
      error.detail());
}

std::string FilesError::text() const { return describe_error(*this); }

}  // namespace zelk::files
