#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "system/posix_linux.hpp"
#include "system/sas.hpp"
#include "system/win.hpp"

namespace zelk::system::sas {

void send_sas(bool as_user) {
  const auto path = win::machine_data_dir() / "send-sas.log";
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  // One write per line, so that lines of two callers never mix.
  (void)posix::write_all(fd.get(), fmt::format("SendSAS as_user={}\n", as_user));
}

}  // namespace zelk::system::sas
