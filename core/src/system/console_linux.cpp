/*
 * Answers the console questions by reading logind's seat0 file afresh on every call.
 * ScopedConsoleSession lets tests pin the session: its constructor turns on the mutex-guarded
 * switch and sets the value, and its destructor turns the switch off and restores kStandInSession.
 * While the switch is on, active_console_session returns the pinned value; otherwise it parses the
 * file and falls back to kStandInSession only when the file cannot be opened.
 */
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "system/console.hpp"
#include "system/console_linux.hpp"

namespace zelk::system::console {

namespace {

constexpr std::uint32_t kStandInSession = 1;

std::mutex g_session_mutex;                                 // guards the two below
bool g_session_switched = false;                            // a test has taken over
std::optional<std::uint32_t> g_session = kStandInSession;  // the switched value

std::optional<std::string> seat0_text() {
  std::ifstream seat("/run/systemd/seats/seat0");
  if (!seat) return std::nullopt;
  std::ostringstream text;
  text << seat.rdbuf();
  return text.str();
}

}  // namespace

std::uint32_t process_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::uint32_t> active_user_uid() {
  auto text = seat0_text();
  if (!text) return std::nullopt;
  return parse_active_uid(*text);
}

std::optional<std::uint32_t> active_console_session() {
  {
    std::lock_guard lock(g_session_mutex);
    // A pinned session wins over logind, even when it is empty.
    if (g_session_switched) return g_session;
  }
  // A readable file without a plain numeric ACTIVE gives none, not kStandInSession.
  if (auto text = seat0_text()) return parse_active_session(*text);
  return kStandInSession;
}

ScopedConsoleSession::ScopedConsoleSession(std::optional<std::uint32_t> session) {
  std::lock_guard lock(g_session_mutex);
  g_session_switched = true;
  g_session = session;
}

ScopedConsoleSession::~ScopedConsoleSession() {
  std::lock_guard lock(g_session_mutex);
  g_session_switched = false;
  g_session = kStandInSession;
}

void ScopedConsoleSession::set(std::optional<std::uint32_t> session) {
  std::lock_guard lock(g_session_mutex);
  g_session = session;
}

}  // namespace zelk::system::console
