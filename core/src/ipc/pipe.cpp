#include "ipc/pipe.hpp"

#include <cerrno>

#include "system/env.hpp"

namespace zelk::ipc::pipe {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Owner LocalSystem, a protected list: LocalSystem and Administrators all
// access, interactive users read and write.
constexpr std::string_view kSddlLocalSystem = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// The same list; a process that is not LocalSystem cannot name it as owner,
// so the creating account owns the pipe.
constexpr std::string_view kSddlOtherAccount = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

}  // namespace

Security security_for(bool local_system) {
  return Security{local_system, local_system ? kSddlLocalSystem : kSddlOtherAccount};
}

std::optional<std::filesystem::path> dir_override() {
  auto dir = system::env::var(kPipeDirVariable);
  if (!dir || dir->empty()) return std::nullopt;
  return std::filesystem::path(*dir);
}

Result<std::string_view, OsError> leaf_name(std::string_view name) {
  if (!name.starts_with(kPipePrefix)) return fail(OsError::from_errno(EINVAL));
  const std::string_view leaf = name.substr(kPipePrefix.size());
  if (leaf.empty() || leaf.find_first_of("/\\") != std::string_view::npos || leaf == "." || leaf == "..") {
    return fail(OsError::from_errno(EINVAL));
  }
  return leaf;
}

bool owner_trusted(std::uint32_t owner_uid, std::uint32_t caller_uid) {
  return owner_uid == 0 || owner_uid == caller_uid;
}

}  // namespace zelk::ipc::pipe
