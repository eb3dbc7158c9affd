// Headless Chromium driven through its DevTools protocol on a pipe
// (--remote-debugging-pipe: commands go in on the browser's descriptor 3,
// answers and events come out on 4, each a JSON text ended by a NUL byte).
// Mouse and keyboard input goes through the browser's own input path, as a
// person's does: focus, default actions and trusted events included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace zelk::test {

// One browser showing one page. Owned by one test.
class DevtoolsBrowser {
 public:
  // Opens `url` in a new headless Chromium whose profile and output live in
  // `dir`, and attaches to its page.
  DevtoolsBrowser(const std::filesystem::path& dir, const std::string& url);
  ~DevtoolsBrowser();
  DevtoolsBrowser(const DevtoolsBrowser&) = delete;
  DevtoolsBrowser& operator=(const DevtoolsBrowser&) = delete;

  // Whether the page was found and attached to.
  bool attached() const { return !session_.empty(); }

  // A command to the page; its result, or none when it failed or took
  // longer than `limit` (the error is kept for `log`).
  std::optional<nlohmann::json> call(std::string_view method, nlohmann::json params,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The value of a JavaScript expression on the page.
  std::optional<nlohmann::json> evaluate(std::string_view expression);

  // A left click at the page's (x, y) in CSS pixels: the pointer moves
  // there, the button goes down and up.
  bool click(double x, double y);
  // A key pressed and released: `code` is its KeyboardEvent.code, `key` its
  // KeyboardEvent.key, `virtual_key` its Windows key code.
  bool press_key(std::string_view code, std::string_view key, int virtual_key);

  // The browser's standard error and the protocol errors seen.
  std::string log() const;

 private:
  // A command; the page's when `session` is not empty, else the browser's.
  std::optional<nlohmann::json> send(std::string_view method, nlohmann::json params, const std::string& session,
                                     std::chrono::milliseconds limit);
  void read_answers();

  std::filesystem::path dir_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::unique_ptr<ChildProcess> process_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::uint64_t, nlohmann::json> answers_;  // by command id
  std::string errors_;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  std::uint64_t next_id_ = 1;
  std::string session_;  // the page's
};

}  // namespace zelk::test
