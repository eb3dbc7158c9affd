/*
 * Builds the text of one request line on the desktop side. A query goes straight through
 * `session::write_request`. A command gets a hand-written `{"Command":` prefix and closing brace
 * around either the flag shortcut or `session::write_command`. Capacity for a password is reserved
 * before anything is appended, and on failure the line is cut back to the length it had on entry.
 */
#include "pipe/request_desktop.hpp"

#include <cstddef>
#include <variant>

#include "json/write.hpp"

namespace zelk::backend {
namespace {

// A request's text without its texts: tags, member names, grants, numbers.
constexpr std::size_t kEnvelopeRoom = 128;
// The longest escape of one byte is \u00XX.
constexpr std::size_t kWorstEscape = 6;

// The size is 0 for every command without a password, and also for an empty one, so no reserve
// happens in either case.
std::size_t password_size(const session::Command& command) {
  if (const auto* c = std::get_if<session::command::Unlock>(&command)) return c->password.size();
  if (const auto* c = std::get_if<session::command::SetUnattended>(&command)) {
    return c->password.size();
  }
  return 0;
}

// The value of a one-flag command, if this is one.
const bool* flag_of(const session::Command& command) {
  if (const auto* c = std::get_if<session::command::AskAnyway>(&command)) return &c->value;
  if (const auto* c = std::get_if<session::command::SetLockOnEnd>(&command)) return &c->value;
  if (const auto* c = std::get_if<session::command::SetReportCrashes>(&command)) return &c->value;
  return nullptr;
}

}  // namespace

void write_flag_command(std::string& line, std::string_view variant, bool value) {
  json::Writer out(line);
  out.begin_object().member(variant, value).end_object();
}

Result<void, json::Error> write_request(std::string& line, const session::Request& request) {
  const std::size_t start = line.size();
  const auto* command = std::get_if<session::Command>(&request);
  if (!command) {
    json::Writer out(line);
    session::write_request(request, out);
    return out.finish();
  }

  if (const std::size_t secret = password_size(*command); secret > 0) {
    // For example, a 20-byte password appended to an empty line reserves 128 + 6 × 20 = 248 bytes,
    // so the buffer never grows while the password is in it.
    line.reserve(start + kEnvelopeRoom + kWorstEscape * secret);
  }
  line += R"({"Command":)";
  if (const bool* flag = flag_of(*command)) {
    write_flag_command(line, session::kCommandNames[command->index()], *flag);
  } else {
    json::Writer out(line);
    session::write_command(*command, out);
    if (auto done = out.finish(); !done) {
      // Cutting back to `start` drops the hand-written prefix along with the writer's partial
      // output.
      line.resize(start);
      return done;
    }
  }
  line += '}';
  return {};
}

}  // namespace zelk::backend
