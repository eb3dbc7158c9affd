#include "system/installing_user.hpp"

namespace zelk::system::installing_user {

// The elevated installation already runs as the account that asked for the
// elevation, with that account's environment (LOCALAPPDATA included): there is
// nothing to take on or put back. When a standard user elevates with an
// administrator's password, that account is the administrator's, and so are
// the stores read.
struct ActingAsUser::Saved {};

ActingAsUser::ActingAsUser(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
ActingAsUser::ActingAsUser(ActingAsUser&&) noexcept = default;
ActingAsUser& ActingAsUser::operator=(ActingAsUser&&) noexcept = default;
ActingAsUser::~ActingAsUser() = default;

Result<ActingAsUser, OsError> act_as_installing_user() { return ActingAsUser(nullptr); }

}  // namespace zelk::system::installing_user
