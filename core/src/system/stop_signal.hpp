// The end of a running role asked from outside: SIGINT or SIGTERM here (the
// console's Ctrl+C and close on Windows).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zelk::system {

// Holds stop signals back for every thread started afterwards, so that one
// arriving before anybody waits for it stays pending instead of ending the
// process. Called first thing in main. A child process started later must have
// its signal mask reset.
void block_stop_signals();

// Gives stop signals their default effect again, ending the process: for the
// one-shot roles, which never wait for one. Called on the main thread
// before any other thread exists.
void unblock_stop_signals();

// Blocks the calling thread until a stop signal arrives.
void wait_for_stop_signal();

// Completes when a stop signal arrives; cancellable.
boost::asio::awaitable<void> stop_signal();

}  // namespace zelk::system
