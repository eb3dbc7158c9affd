/*
 * Serves the local viewer page and its keyed API. handle splits the target and serves the HTML at
 * "/" when the query's key matches; the three API paths are answered only when the request's own
 * key matches. The engine's messages enter through take, which keeps a bounded, numbered window of
 * JSON lines, and messages returns the lines from the page's "after" number onward. command turns
 * a JSON body into a session command and passes only Connect, Answer or End to the engine's
 * channel; report keeps the page's newest JSON text. One mutex guards the window, the host ID and
 * the report, because take and handle run on different threads.
 */
#include "local_viewer/bridge.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace zelk::tools {
namespace {

constexpr std::string_view kJson = "application/json";

PageResponse text(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

// Splits "path?query" into its two parts.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// The value of `name` in a query string ("a=1&b=2"), none when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    // On the last pair find returns npos; min clamps it to the size, so the pair runs to the end
    // of the query.
    const auto end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    const auto equals = pair.find('=');
    // A bare name with no '=' yields an empty value, not none, and the first match wins: in
    // "key=a&key=b" the value is "a".
    if (pair.substr(0, equals) == name) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
    // end + 1 steps past the '&'; on the last pair it exceeds the size, and min turns that into
    // emptying the query.
    query.remove_prefix(std::min(query.size(), end + 1));
  }
  return std::nullopt;
}

// Compared in constant time, so that the key cannot be guessed by timing.
bool key_matches(std::string_view given, const std::string& key) {
  // The sizes are compared first because sodium_memcmp compares exactly key.size() bytes of both
  // buffers.
  return given.size() == key.size() && sodium_memcmp(given.data(), key.data(), key.size()) == 0;
}

// Whether the page may send this command: it connects, answers and ends, and
// nothing of the host's own settings is within its reach.
bool page_command(const session::Command& command) {
  return std::holds_alternative<session::command::Connect>(command) ||
         std::holds_alternative<session::command::Answer>(command) ||
         std::holds_alternative<session::command::End>(command);
}

}  // namespace

std::string new_page_key() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string key;
  // Each of the 16 bytes becomes two lowercase hex digits, giving 32 characters.
  for (const unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

ViewerBridge::ViewerBridge(runtime::Sender<session::Request> requests, std::string key, std::string page)
    : requests_(std::move(requests)), key_(std::move(key)), page_(std::move(page)) {}

void ViewerBridge::set_host_id(std::string id) {
  std::lock_guard lock(mutex_);
  host_id_ = std::move(id);
}

void ViewerBridge::take(const session::Outgoing& message) {
  std::string line;
  if (!session::write_outgoing(message, line)) return;  // not UTF-8: no JSON form to pass on
  std::lock_guard lock(mutex_);
  kept_.push_back(std::move(line));
  // Dropping the oldest line and advancing first_ keeps every line's number: after 513 takes,
  // first_ is 1 and kept_[0] is message 1.
  if (kept_.size() > kKeptMessages) {
    kept_.pop_front();
    ++first_;
  }
}

std::optional<std::string> ViewerBridge::last_report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

PageResponse ViewerBridge::handle(const PageRequest& request) {
  const auto [path, query] = split_target(request.target);
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (get && path == "/") {
    if (!key_matches(query_value(query, "key").value_or(""), key_)) {
      return text(403, "open the address the tool printed, key included");
    }
    return {200, "text/html; charset=utf-8", page_};
  }
  // Unknown paths and wrong methods get 404 before any key check; API calls carry their key in
  // request.key, not in the query.
  const bool known = (get && path == "/api/messages") || (post && (path == "/api/command" || path == "/api/report"));
  if (!known) return text(404, "not found");
  if (!key_matches(request.key, key_)) return text(403, "wrong or missing key");
  if (path == "/api/messages") return messages(query);
  if (path == "/api/command") return command(request.body);
  return report(request.body);
}

PageResponse ViewerBridge::messages(std::string_view query) const {
  std::uint64_t after = 0;
  if (const auto given = query_value(query, "after")) {
    const auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), after);
    // The whole value must be digits: "12x" or an empty value gives 400.
    if (ec != std::errc() || end != given->data() + given->size()) return text(400, "after must be a number");
  }
  std::lock_guard lock(mutex_);
  std::string body;
  json::Writer head(body);
  // next is what the page sends as "after" on its next poll: with first_ 10 and 5 lines kept, next
  // is 15.
  head.begin_object().member("next", first_ + kept_.size()).member("hostId", host_id_).key("messages");
  // The writer cannot take ready JSON texts: the list is written by hand.
  body += '[';
  bool first = true;
  // Starting at max(after, first_) skips dropped messages: after=12 with first_ 10 sends kept_[2]
  // to kept_[4]; an after of next or more sends an empty list.
  for (std::uint64_t n = std::max(after, first_); n < first_ + kept_.size(); ++n) {
    if (!first) body += ',';
    // Each kept line is already JSON text from write_outgoing, so it is appended as it is.
    body += kept_[n - first_];
    first = false;
  }
  body += "]}";
  return {200, std::string(kJson), std::move(body)};
}

PageResponse ViewerBridge::command(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return text(400, fmt::format("malformed command: {}", value.error().text()));
  auto command = session::read_command(*value);
  if (!command) return text(400, fmt::format("malformed command: {}", command.error().text()));
  if (!page_command(*command)) return text(403, "the page may only connect, answer and end");
  // A failed send means the channel to the engine is closed.
  if (!requests_.send(session::Request{std::move(*command)})) return text(503, "the viewer agent has gone");
  return text(200, "");
}

PageResponse ViewerBridge::report(std::string body) {
  // The size is checked before parsing; a valid report replaces the previous one as raw text.
  if (body.size() > kMaxReportBytes) return text(400, "the report is too long");
  if (auto value = json::parse(body); !value) return text(400, fmt::format("malformed report: {}", value.error().text()));
  std::lock_guard lock(mutex_);
  report_ = std::move(body);
  return text(200, "");
}

}  // namespace zelk::tools
