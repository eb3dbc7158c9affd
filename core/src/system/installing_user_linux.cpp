#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "system/env.hpp"
#include "system/installing_user.hpp"

namespace zelk::system::installing_user {

namespace {

constexpr const char* kLocalAppData = "LOCALAPPDATA";

// The user id in SUDO_UID or PKEXEC_UID; nothing when neither holds a plain
// decimal id.
std::optional<uid_t> elevating_user() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const auto value = env::var(name);
    if (!value || value->empty()) continue;
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), uid);
    if (ec == std::errc() && end == value->data() + value->size()) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

// What the process was before it took on the user's ids.
struct ActingAsUser::Saved {
  gid_t egid = 0;
  std::vector<gid_t> groups;
  bool set_local_app_data = false;  // LOCALAPPDATA was unset and is ours
};

ActingAsUser::ActingAsUser(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
ActingAsUser::ActingAsUser(ActingAsUser&&) noexcept = default;
ActingAsUser& ActingAsUser::operator=(ActingAsUser&&) noexcept = default;

ActingAsUser::~ActingAsUser() {
  if (!saved_) return;
  // Going on as the user would write the machine's stores with the user's
  // rights, or fail in ways that hide why: there is no sane way on.
  if (::seteuid(0) != 0 || ::setegid(saved_->egid) != 0 ||
      ::setgroups(saved_->groups.size(), saved_->groups.data()) != 0) {
    panic("the installation could not return to the root account");
  }
  if (saved_->set_local_app_data) ::unsetenv(kLocalAppData);
}

Result<ActingAsUser, OsError> act_as_installing_user() {
  if (::geteuid() != 0) return ActingAsUser(nullptr);
  const auto uid = elevating_user();
  if (!uid || *uid == 0) return ActingAsUser(nullptr);

  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (const int err = ::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found); err != 0) {
    return fail(OsError::from_errno(err));
  }
  if (!found) return fail(OsError{ENOENT, "the user who started the installation is unknown"});

  auto saved = std::make_unique<ActingAsUser::Saved>();
  saved->egid = ::getegid();
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return fail(OsError::last());
  saved->groups.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, saved->groups.data()) < 0) return fail(OsError::last());

  if (!env::var(kLocalAppData)) {
    const std::string home = entry.pw_dir ? entry.pw_dir : "";
    if (!home.empty()) {
      ::setenv(kLocalAppData, (home + "/.local/share").c_str(), 1);
      saved->set_local_app_data = true;
    }
  }
  // From here on the destructor puts everything back, also after a failure.
  ActingAsUser acting(std::move(saved));
  if (::initgroups(entry.pw_name, entry.pw_gid) != 0 || ::setegid(entry.pw_gid) != 0 || ::seteuid(*uid) != 0) {
    return fail(OsError::last());
  }
  return acting;
}

}  // namespace zelk::system::installing_user
