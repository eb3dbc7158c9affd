// The agent: hosts the machine's engine and serves the local pipe.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace zelk::agent {

inline constexpr std::string_view kTarget = "zelk_remote_app::agent";

// The agent's body; in normal operation it never finishes, and when it does it
// finishes with the error that ends the role.
boost::asio::awaitable<Result<void>> run_agent(std::filesystem::path data_dir);

}  // namespace zelk::agent
