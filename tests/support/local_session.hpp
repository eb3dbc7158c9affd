// A local viewer (the test broker, a viewer engine in the viewer's road
// behind the local viewer's bridge and page server, and headless Chromium
// showing the page) for any host, and with a host engine in the same process
// for the local viewer's end-to-end test and the session benchmarks. Seal
// keys live in the caller's folder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "local_viewer/bridge.hpp"
#include "local_viewer/page_server.hpp"
#include "local_viewer/viewer_page.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "support/chromium.hpp"
#include "support/process.hpp"
#include "support/test_broker.hpp"
#include "trust/seal_linux.hpp"

namespace zelk::test {

// Keeps the seal keys in a folder of the caller's for its lifetime.
struct SealKeysIn {
  explicit SealKeysIn(const std::filesystem::path& folder) {
    seal::set_key_places_for_tests(
        seal::KeyPlaces{.user_key = folder / "user.key", .machine_key = folder / "machine.key", .machine_owner = ::geteuid()});
  }
  ~SealKeysIn() { seal::set_key_places_for_tests(std::nullopt); }
  SealKeysIn(const SealKeysIn&) = delete;
  SealKeysIn& operator=(const SealKeysIn&) = delete;
};

// Whether the local viewer page's report shows a screen of `width` x
// `height` painted in four quadrants (0xRRGGBB, top left first): a picture
// decoded and each of the grid's samples near its quadrant's colour.
inline bool page_shows_quadrants(const nlohmann::json& report, int width, int height, const std::uint32_t (&quadrants)[4]) {
  if (report.value("framesDecoded", 0) == 0 || report.value("width", 0) != width || report.value("height", 0) != height) {
    return false;
  }
  const auto near = [](const nlohmann::json& rgb, std::uint32_t expected) {
    for (int i = 0; i < 3; ++i) {
      const int want = static_cast<int>((expected >> (16 - 8 * i)) & 0xFF);
      if (std::abs(rgb.at(i).get<int>() - want) > 48) return false;
    }
    return true;
  };
  const auto& samples = report.at("samples");
  if (samples.size() != 16) return false;
  for (std::size_t n = 0; n < 16; ++n) {
    const std::size_t row = n / 4, column = n % 4;
    if (!near(samples[n], quadrants[(row / 2) * 2 + column / 2])) return false;
  }
  return true;
}

// One engine on a runtime of its own, registered with a broker; `read` gets
// every message it sends, on the runtime.
class RunningEngine {
 public:
  ZELK_ASIO_FRAME_WARNING_OFF
  RunningEngine(const std::filesystem::path& data_dir, const std::string& broker_url,
                std::function<void(const session::Outgoing&)> read) {
    auto requests = runtime::unbounded_channel<session::Request>();
    auto outgoing = runtime::unbounded_channel<session::Outgoing>();
    requests_ = std::move(requests.first);
    auto started = runtime_.block_on(boost::asio::co_spawn(
        runtime_.executor(),
        start(data_dir, broker_url, std::move(requests.second), std::move(outgoing.first), runtime_.blocking_pool()),
        boost::asio::use_awaitable));
    if (!*started) throw std::runtime_error((*started).error().text());
    runtime::spawn(boost::asio::make_strand(runtime_.executor()),
                   [engine = std::move(**started)]() mutable { return session::run_engine(std::move(engine)); });
    runtime::spawn(boost::asio::make_strand(runtime_.executor()),
                   [receiver = std::move(outgoing.second), read = std::move(read)]() mutable {
                     return relay(std::move(receiver), std::move(read));
                   });
  }
  ZELK_ASIO_FRAME_WARNING_ON
  ~RunningEngine() {
    requests_.close();
    runtime_.stop();
    runtime_.join();
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  const runtime::Sender<session::Request>& requests() const { return requests_; }
  bool command(session::Command command) const { return requests_.send(session::Request{std::move(command)}).has_value(); }

 private:
  // In an optional: asio needs a default value for its failure path.
  static boost::asio::awaitable<std::optional<Result<session::Engine>>> start(
      std::filesystem::path dir, std::string url, runtime::Receiver<session::Request> requests,
      runtime::Sender<session::Outgoing> outgoing, runtime::BlockingPool pool) {
    co_return co_await session::start_engine(std::move(dir), false, std::move(url), std::move(requests),
                                             std::move(outgoing), std::move(pool));
  }
  static boost::asio::awaitable<void> relay(runtime::Receiver<session::Outgoing> outgoing,
                                            std::function<void(const session::Outgoing&)> read) {
    while (auto message = co_await outgoing.recv()) read(*message);
  }

  runtime::Runtime runtime_{runtime::RuntimeOptions{2, 2}};
  runtime::Sender<session::Request> requests_;
};

// The viewer's side of a local session, owned by one test or benchmark: the
// test broker, a viewer engine behind the local viewer's bridge and page
// server, and headless Chromium showing the page. The host is whatever
// registers with `broker()` and is named with `bridge().set_host_id`.
class LocalViewer {
 public:
  explicit LocalViewer(const std::filesystem::path& dir) : dir_(dir), keys_(dir / "keys") {
    viewer_.emplace(dir / "viewer", broker_.url(), [this](const session::Outgoing& message) {
      if (auto bridge = std::atomic_load(&bridge_)) bridge->take(message);
    });
    std::atomic_store(&bridge_, std::make_shared<tools::ViewerBridge>(viewer_->requests(), tools::new_page_key(),
                                                                      std::string(tools::kViewerPage)));
    auto server = tools::PageServer::start(0, [bridge = bridge_](const tools::PageRequest& r) { return bridge->handle(r); });
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
  }
  ~LocalViewer() {
    browser_.reset();
    server_.reset();
    viewer_.reset();
  }
  LocalViewer(const LocalViewer&) = delete;
  LocalViewer& operator=(const LocalViewer&) = delete;

  TestBroker& broker() { return broker_; }
  tools::ViewerBridge& bridge() { return *bridge_; }
  RunningEngine& viewer() { return *viewer_; }

  // Opens the page in a new Chromium (an earlier one goes); `options` are
  // added to its address ("&connect", "&frames").
  void open_page(std::string_view options) {
    browser_.reset();
    browser_ = start_chromium(dir_ / fmt::format("browser{}", ++pages_), page_address(options));
  }
  // The page's address with `options`, for a browser of the caller's.
  std::string page_address(std::string_view options) const {
    return fmt::format("{}/?key={}{}", server_->origin(), bridge_->key(), options);
  }
  void close_page() { browser_.reset(); }
  std::string browser_log() const { return browser_ ? browser_->stderr_text() : std::string(); }

  // The page's newest report.
  std::optional<nlohmann::json> report() const {
    auto text = bridge_->last_report();
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }

 private:
  std::filesystem::path dir_;
  SealKeysIn keys_;
  TestBroker broker_;
  std::shared_ptr<tools::ViewerBridge> bridge_;
  std::optional<RunningEngine> viewer_;
  std::unique_ptr<tools::PageServer> server_;
  std::unique_ptr<ChildProcess> browser_;
  int pages_ = 0;
};

// A local viewer and a host engine in the same process, capturing the X
// server named by DISPLAY. `mutex_` guards the host's ID and events, which
// the host engine's runtime records.
class LocalSession : public LocalViewer {
 public:
  explicit LocalSession(const std::filesystem::path& dir) : LocalViewer(dir) {
    host_.emplace(dir / "host", broker().url(), [this](const session::Outgoing& message) { record_host(message); });
    if (!eventually([&] { return host_id().has_value(); })) throw std::runtime_error("the host did not register");
    bridge().set_host_id(*host_id());
  }
  ~LocalSession() {
    close_page();
    // A hosted session's capture and encoder threads stop only when the
    // session ends, not when the engine's runtime goes: it is ended here, or
    // they would outlive the caller's X server.
    if (hosting() && host_->command(session::command::End{}))
      eventually([&] { return !hosting(); }, allowing(kSessionStart));
    host_.reset();
  }

  RunningEngine& host() { return *host_; }

  std::optional<std::string> host_id() const {
    std::lock_guard lock(mutex_);
    return host_id_;
  }

  // The next host event of kind T after those already taken, waiting up to `limit`.
  template <class T>
  std::optional<T> next_host_event(std::chrono::milliseconds limit) {
    std::optional<T> found;
    eventually(
        [&] {
          std::lock_guard lock(mutex_);
          for (; !found && taken_ < host_events_.size(); ++taken_) {
            if (const auto* event = std::get_if<T>(&host_events_[taken_].kind)) found = *event;
          }
          return found.has_value();
        },
        limit);
    return found;
  }

  // Whether the host runs a session (from its Hosting and Ended events).
  bool hosting() const {
    std::lock_guard lock(mutex_);
    return hosting_;
  }

 private:
  void record_host(const session::Outgoing& message) {
    std::lock_guard lock(mutex_);
    if (const auto* presence = std::get_if<session::Presence>(&message.value); presence && presence->id) {
      host_id_ = presence->id;
    }
    if (const auto* event = std::get_if<session::Event>(&message.value)) {
      if (std::holds_alternative<session::Event::Hosting>(event->kind)) hosting_ = true;
      if (std::holds_alternative<session::Event::Ended>(event->kind)) hosting_ = false;
      host_events_.push_back(session::clone_event(*event));
    }
  }

  mutable std::mutex mutex_;
  std::optional<std::string> host_id_;
  std::vector<session::Event> host_events_;
  std::size_t taken_ = 0;
  bool hosting_ = false;
  std::optional<RunningEngine> host_;
};

}  // namespace zelk::test
