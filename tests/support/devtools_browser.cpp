/*
 * Starts headless Chromium with --remote-debugging-pipe and speaks the DevTools protocol over two
 * pipes handed to the child as descriptors 3 and 4. The constructor starts a reader thread, then
 * repeatedly asks for the targets until a page shows up, and attaches to it in flattened mode,
 * keeping the session id. send writes one NUL-ended JSON command with a fresh id and waits on
 * answered_ until the reader has filed the reply under that id in answers_, or the pipe closed.
 * call, evaluate, click and press_key all go to the page's session and give nothing when there is
 * none.
 */
#include "support/devtools_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "support/chromium.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace zelk::test {

DevtoolsBrowser::DevtoolsBrowser(const std::filesystem::path& dir, const std::string& url) : dir_(dir) {
  // A browser that went away must fail a command, not end the tests.
  ::signal(SIGPIPE, SIG_IGN);
  // Each pipe's far end is given to the child: commands[0] becomes its descriptor 3 and answers[1]
  // its 4. The parent's copies are closed afterwards, so the reader sees end of file once the
  // browser's side is gone.
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make the pipes to the browser");
  }
  auto args = chromium_arguments(dir);
  args.push_back("--remote-debugging-pipe");
  args.push_back(url);
  process_ = std::make_unique<ChildProcess>(kChromium, args, chromium_environment(dir), dir / "io",
                                            std::vector<std::pair<int, int>>{{3, commands[0]}, {4, answers[1]}});
  ::close(commands[0]);
  ::close(answers[1]);
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  reader_ = std::thread([this] { read_answers(); });

  // The page target shows up once the browser has opened the address.
  std::string target;
  // Each try has its own 10 s limit, and the last page target listed wins. With none after 60 s,
  // the constructor returns without a session, and attached() is false.
  eventually(
      [&] {
        const auto targets = send("Target.getTargets", nlohmann::json::object(), "", std::chrono::seconds(10));
        if (!targets) return false;
        for (const auto& info : targets->value("targetInfos", nlohmann::json::array())) {
          if (info.value("type", "") == "page") target = info.value("targetId", "");
        }
        return !target.empty();
      },
      std::chrono::seconds(60));
  if (target.empty()) return;
  const auto attached =
      send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", std::chrono::seconds(30));
  // A failed attach also leaves session_ empty.
  if (attached) session_ = attached->value("sessionId", "");
}

// Order matters. First close is requested, then the command pipe is closed, then there is a wait
// of up to 10 s before SIGKILL. Only then is the reader stopped; it checks stopping_ at least
// every 100 ms.
DevtoolsBrowser::~DevtoolsBrowser() {
  (void)send("Browser.close", nlohmann::json::object(), "", std::chrono::seconds(5));
  ::close(to_browser_);
  if (!process_->wait(std::chrono::seconds(10))) process_->signal(SIGKILL);
  process_.reset();
  stopping_ = true;
  reader_.join();
  ::close(from_browser_);
}

void DevtoolsBrowser::read_answers() {
  std::string pending;
  char buffer[65536];
  // Polled, so that a helper process of the browser that kept the pipe open
  // cannot hold the reader past the end.
  while (!stopping_) {
    pollfd ready{from_browser_, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) continue;
    const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
    // End of file or an error ends the loop and sets closed_, so a waiting send returns instead of
    // running out its limit.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may hold several messages, or only part of one. Each complete message up to a NUL
    // is taken off the front, and the tail waits for more.
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos; pending.erase(0, end + 1)) {
      // Parsing without exceptions turns bad text into a discarded value, which is not an object
      // and is skipped.
      const auto message = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      // Events (no id) are not waited for.
      if (!message.is_object() || !message.contains("id")) continue;
      std::lock_guard lock(mutex_);
      answers_[message.value("id", std::uint64_t{0})] = message;
      answered_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  answered_.notify_all();
}

std::optional<nlohmann::json> DevtoolsBrowser::send(std::string_view method, nlohmann::json params,
                                                    const std::string& session, std::chrono::milliseconds limit) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are never reused, so concurrent commands each wait for their own reply.
    id = next_id_++;
  }
  nlohmann::json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) command["sessionId"] = session;
  const std::string text = command.dump() + std::string(1, '\0');
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + written, text.size() - written);
    if (n <= 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  std::unique_lock lock(mutex_);
  // The second contains() check separates a wake caused by closed_ from a real reply.
  if (!answered_.wait_for(lock, limit, [&] { return closed_ || answers_.contains(id); }) || !answers_.contains(id)) {
    errors_ += std::string(method) + ": no answer\n";
    return std::nullopt;
  }
  // The reply is erased once taken, so answers_ only holds replies not yet collected.
  const nlohmann::json answer = std::move(answers_.at(id));
  answers_.erase(id);
  if (answer.contains("error")) {
    errors_ += std::string(method) + ": " + answer["error"].dump() + "\n";
    return std::nullopt;
  }
  return answer.value("result", nlohmann::json::object());
}

std::optional<nlohmann::json> DevtoolsBrowser::call(std::string_view method, nlohmann::json params,
                                                    std::chrono::milliseconds limit) {
  if (session_.empty()) return std::nullopt;
  return send(method, std::move(params), session_, limit);
}

std::optional<nlohmann::json> DevtoolsBrowser::evaluate(std::string_view expression) {
  // returnByValue asks for the value itself as JSON rather than a remote object handle. An
  // exception on the page gives none.
  const auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  return result->value("result", nlohmann::json::object()).value("value", nlohmann::json());
}

bool DevtoolsBrowser::click(double x, double y) {
  const nlohmann::json at{{"x", x}, {"y", y}};
  auto event = [&](std::string_view type, nlohmann::json extra) {
    nlohmann::json params = at;
    params["type"] = type;
    params.update(extra);
    return call("Input.dispatchMouseEvent", params).has_value();
  };
  // Stops at the first failed event, so a press may be left without its release.
  return event("mouseMoved", nlohmann::json::object()) &&
         event("mousePressed", {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}}) &&
         event("mouseReleased", {{"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
}

bool DevtoolsBrowser::press_key(std::string_view code, std::string_view key, int virtual_key) {
  const nlohmann::json base{{"code", code}, {"key", key}, {"windowsVirtualKeyCode", virtual_key}};
  nlohmann::json down = base;
  down["type"] = "keyDown";
  // Only one-character keys carry text, so keys such as "Enter" produce no typed character.
  if (key.size() == 1) down["text"] = key;
  nlohmann::json up = base;
  up["type"] = "keyUp";
  return call("Input.dispatchKeyEvent", down).has_value() && call("Input.dispatchKeyEvent", up).has_value();
}

std::string DevtoolsBrowser::log() const {
  std::lock_guard lock(mutex_);
  return errors_ + (process_ ? process_->stderr_text() : std::string());
}

}  // namespace zelk::test
