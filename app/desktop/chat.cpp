// The chat window: the session's lines, the local user's input, and Chat
// commands; a line shows only once the engine sends it back.
#include <fmt/format.h>

#include "desktop/app.hpp"
#include "system/utf.hpp"

namespace zelk::desktop {

// Clears the history box and replays the given lines, so no text from an earlier session or peer
// survives a reopen. The grouped peer id is kept as the sender name for later lines.
void App::open_chat(std::string_view peer, const std::vector<session::ChatLine>& lines) {
  chat_.peer = group_id_in_threes(peer);
  toolkit_.set_text(chat_.window, fmt::format("Chat with {} · Zelk Remote", chat_.peer));
  toolkit_.set_text(chat_.history_box, "");
  for (const auto& line : lines) append_chat_line(line);
  toolkit_.set_enabled(chat_.message_box, true);
  toolkit_.set_enabled(chat_.send_button, true);
}

void App::append_chat_line(const session::ChatLine& line) {
  // A received line is labelled with the grouped peer id and a sent one with "You". Each append
  // reads the whole box and writes it back, so the cost grows with the history.
  const std::string entry = with_crlf(fmt::format("{}: {}", line.sent ? std::string_view("You") : chat_.peer, line.text));
  toolkit_.set_text(chat_.history_box, toolkit_.text(chat_.history_box) + entry + "\r\n");
  toolkit_.scroll_to_end(chat_.history_box);
  // Only a peer's line brings the window up; the local user's own lines are added without showing
  // it.
  if (!line.sent) toolkit_.show_window(chat_.window, false);
}

void App::send_chat() {
  const std::string typed = toolkit_.text(chat_.message_box);
  const std::string_view text = system::utf::trim_white_space(typed);
  // Input that is empty or only white space sends nothing and is left in the box as typed.
  if (text.empty()) return;
  // The command needs its own string, because text is only a view into typed.
  std::string message(text);
  toolkit_.set_text(chat_.message_box, "");
  send_command(*link_, session::command::Chat{std::move(message)});
}

void App::on_chat_event(const ToolkitEvent& event) {
  if (event.kind == EventKind::Close && event.control == chat_.window) {
    // Closing only hides the window, so the history and peer name stay for the next time it is
    // shown.
    toolkit_.set_visible(chat_.window, false);
  } else if ((event.kind == EventKind::Click && event.control == chat_.send_button) ||
             (event.kind == EventKind::Enter && event.control == chat_.window)) {
    send_chat();
  }
}

}  // namespace zelk::desktop
