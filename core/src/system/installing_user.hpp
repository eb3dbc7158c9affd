// Acting for the user who started the service installation while it reads
// that user's own stores.
//
// On Windows the elevated installation runs as that user, with that user's
// environment, and needs no change. On Linux it runs as root under sudo or
// pkexec, so for the reads it takes on the user's effective user and group
// ids, and the user's data folder in LOCALAPPDATA when that variable is not
// set ("~/.local/share" of the user's home): files then open with the user's
// rights, and the user-scope seal finds and accepts that user's key.
//
// The platform side lives in installing_user_linux.cpp (and
// installing_user_win32.cpp).
#pragma once

#include <memory>

#include "base/error.hpp"

namespace zelk::system::installing_user {

// While alive, the process acts for the installing user; dropping it puts the
// process back as it was. Owned by the one thread that runs the installation,
// which must not run other threads meanwhile (the ids and the environment are
// the whole process's).
class ActingAsUser {
 public:
  struct Saved;
  explicit ActingAsUser(std::unique_ptr<Saved> saved);
  ActingAsUser(ActingAsUser&&) noexcept;
  ActingAsUser& operator=(ActingAsUser&&) noexcept;
  ~ActingAsUser();

 private:
  std::unique_ptr<Saved> saved_;
};

// The installing user is the one who asked for the elevation: on Linux
// SUDO_UID, else PKEXEC_UID, when the process runs as root; with neither (or
// when not root), the account that runs, and nothing changes.
Result<ActingAsUser, OsError> act_as_installing_user();

}  // namespace zelk::system::installing_user
