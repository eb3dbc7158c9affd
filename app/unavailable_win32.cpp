// The roles whose parts are not built for Windows yet. The agent's engine
// needs libsodium and libcurl; until it is built, this role ends with an
// error that says so instead of pretending to run.
#include <utility>

#include "agent.hpp"

namespace zelk {
namespace {

Error not_built(std::string_view role, std::string_view missing) {
  return Error(fmt::format("the {} role is not available in this Windows build: {}", role, missing));
}

}  // namespace

namespace agent {

boost::asio::awaitable<Result<void>> run_agent(std::filesystem::path /*data_dir*/,
                                               boost::asio::any_io_executor /*blocking*/) {
  co_return fail(not_built("agent", "its engine needs libsodium and libcurl, which are not built for Windows yet"));
}

}  // namespace agent

}  // namespace zelk
