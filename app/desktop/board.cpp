// The incoming-connection board: who asks, how far they are trusted, the
// verification words, the grants, and the answer as one Decide.
#include <fmt/format.h>

#include "desktop/app.hpp"

namespace zelk::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFirstTrust = "First time connecting from this device.\nVerify before accepting.";
constexpr std::string_view kChangedTrust =
    "This ID's device key changed since you last accepted it.\nVerify before accepting.";
constexpr std::string_view kKnownTrust = "Known device.\nThe key matches the one you accepted before.";
// The one trust value that means the key matches the pinned one.
constexpr std::string_view kPinned = "pinned";

std::string_view trust_text(std::string_view trust, bool unlocked) {
  if (unlocked) return kUnlockedTrust;
  if (trust == "first") return kFirstTrust;
  // Only the exact known value vouches for the key; anything else warns.
  if (trust == kPinned) return kKnownTrust;
  return kChangedTrust;
}

}  // namespace

void App::show_request(std::string_view peer, std::string_view trust, const session::WordList& words, bool unlocked,
                       std::uint64_t seconds_left) {
  Board& b = board_;
  toolkit_.set_text(b.peer_label, group_id_in_threes(peer));
  toolkit_.set_text(b.trust_label, trust_text(trust, unlocked));
  std::string joined;
  for (const auto& word : words) {
    if (word.empty()) continue;
    if (!joined.empty()) joined += "  ·  ";
    joined += word;
  }
  toolkit_.set_text(b.words_label, joined);
  for (Control box : {b.input_box, b.clipboard_box, b.audio_box, b.files_box}) toolkit_.set_checked(box, true);
  b.peer = std::string(peer);
  const auto now = clock_.now_mono();
  // The engine sends values below a minute; a larger one is held to a day.
  b.deadline = now + std::chrono::seconds(std::min<std::uint64_t>(seconds_left, 86'400));
  b.keys_from = now + kBoardKeyGuard;
  refresh_countdown();
  toolkit_.start_timer(b.countdown_timer);
  toolkit_.show_window(b.window, true);
  toolkit_.focus(b.accept_button);
}

void App::refresh_countdown() {
  if (!board_.deadline) return;
  const auto now = clock_.now_mono();
  const auto left =
      now >= *board_.deadline ? 0 : std::chrono::duration_cast<std::chrono::seconds>(*board_.deadline - now).count();
  toolkit_.set_text(board_.countdown_label,
                    fmt::format("auto-declines in {} s · permissions adjustable during the session", left));
}

void App::clear_board() {
  toolkit_.stop_timer(board_.countdown_timer);
  board_.deadline.reset();
  board_.peer.reset();
  toolkit_.set_visible(board_.window, false);
}

void App::decide(bool accept) {
  clear_board();
  const Board& b = board_;
  const session::Grants grants{toolkit_.checked(b.input_box), toolkit_.checked(b.clipboard_box),
                               toolkit_.checked(b.audio_box), toolkit_.checked(b.files_box)};
  send_command(*link_, session::command::Decide{accept, grants});
}

void App::on_board_event(const ToolkitEvent& event) {
  const Board& b = board_;
  if (event.kind == EventKind::Timer) {
    if (event.control == b.countdown_timer) refresh_countdown();
    return;
  }
  if (event.kind == EventKind::Close) {
    if (event.control == b.window) decide(false);
    return;
  }
  const auto now = clock_.now_mono();
  if (event.kind == EventKind::KeyDown) {
    const bool plausible = event.age > std::chrono::milliseconds{0} && event.age <= kLongestKeyAge;
    board_.key_down_at = plausible ? now - event.age : now;
    return;
  }
  const bool key = event.kind == EventKind::Enter || event.kind == EventKind::Escape || event.by_keyboard;
  // Escape answers at its own press; Enter and a keyboard click may come
  // from an Enter or Space that went down earlier.
  const bool began_in_guard = event.kind != EventKind::Escape && b.key_down_at && *b.key_down_at < b.keys_from;
  if (key && (now < b.keys_from || began_in_guard)) {
    // A grant box the keyboard ticked too soon is put back as it was.
    for (Control box : {b.input_box, b.clipboard_box, b.audio_box, b.files_box}) {
      if (event.kind == EventKind::Click && event.control == box) toolkit_.set_checked(box, !toolkit_.checked(box));
    }
    return;
  }
  switch (event.kind) {
    case EventKind::Enter:
      decide(true);
      return;
    case EventKind::Escape:
      decide(false);
      return;
    case EventKind::Click:
      if (event.control == b.accept_button) decide(true);
      if (event.control == b.decline_button) decide(false);
      return;
    default:
      return;
  }
}

}  // namespace zelk::desktop
