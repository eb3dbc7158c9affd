// The headless-Chromium viewer harness, and its smoke test on the page's own
// loopback connection (no host needed). The gtest names start with "Browser"
// so that the browser tests can be run alone.
#include "support/browser_viewer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::test {
namespace {

// Both available() and launch() use this one location, so a browser installed anywhere else makes
// the test skip.
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a peer that has already
// closed into an error return instead of SIGPIPE. Returns false on the first error or zero-byte
// send, leaving the rest unsent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// If "tracks", "inbound" or "channels" is missing, at() throws, and serve_connection records that
// as a failure. A missing field inside an entry falls back to the default given here: empty text,
// zero counts, ordered true, open false.
BrowserReport parse_report(const std::string& body) {
  const auto j = nlohmann::json::parse(body);
  BrowserReport r;
  r.connection = j.value("connection", "");
  for (const auto& t : j.at("tracks")) r.tracks.push_back({t.value("kind", ""), t.value("id", "")});
  for (const auto& s : j.at("inbound")) {
    r.inbound.push_back({s.value("kind", ""), s.value("ssrc", 0u), s.value("packetsReceived", 0ull),
                         s.value("framesDecoded", 0ull), s.value("totalSamplesReceived", 0ull)});
  }
  for (const auto& c : j.at("channels")) {
    BrowserReport::Channel channel{c.value("label", ""), c.value("ordered", true), std::nullopt, c.value("open", false)};
    // Only a numeric value is copied, so a null or absent maxRetransmits stays std::nullopt, which
    // is what the test expects of every channel but "trace".
    if (c.contains("maxRetransmits") && c["maxRetransmits"].is_number()) channel.max_retransmits = c["maxRetransmits"];
    r.channels.push_back(std::move(channel));
  }
  return r;
}

}  // namespace

// Checks only that the file is executable by this process, not that it starts.
bool BrowserViewer::available() { return ::access(kChromium, X_OK) == 0; }

BrowserViewer::BrowserViewer() {
  // The page is read from beside this source file through __FILE__, so the source tree must be
  // present where the test runs.
  std::ifstream page(std::filesystem::path(__FILE__).parent_path() / "browser_viewer.html");
  std::stringstream text;
  text << page.rdbuf();
  page_ = text.str();
  if (page_.empty()) throw std::runtime_error("the browser viewer page is missing");

  // sin_port stays zero, so bind picks a free loopback port. getsockname then writes the chosen
  // port back into address, and port_ gives launch its URL.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the browser viewer's server");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts only once listen_fd_ and stop_pipe_ both exist, because serve polls both of
  // them.
  thread_ = std::thread([this] { serve(); });
}

BrowserViewer::~BrowserViewer() {
  // The browser goes first so that it stops making requests. The byte on the pipe then wakes
  // serve's poll and makes it return, which lets join finish. The descriptors are closed only
  // after the thread is gone.
  browser_.reset();
  (void)::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void BrowserViewer::launch(const std::string& query) {
  // Each call assigns a new ChildProcess to browser_, dropping any earlier one. Profile and io
  // folders are shared by every launch of this viewer.
  std::filesystem::create_directories(dir_.path() / "profile");
  std::filesystem::create_directories(dir_.path() / "io");
  // Loopback candidates without mDNS names, nothing fetched in the
  // background, a fresh profile: the page talks to 127.0.0.1 only.
  const std::vector<std::string> args{
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--autoplay-policy=no-user-gesture-required",
      "--user-data-dir=" + (dir_.path() / "profile").string(),
      fmt::format("http://127.0.0.1:{}/viewer{}", port_, query)};
  browser_ = std::make_unique<ChildProcess>(
      kChromium, args, std::map<std::string, std::string>{{"HOME", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}},
      dir_.path() / "io");
}

// The offer is stored before the launch so that the page's GET /offer already finds it.
Result<std::string> BrowserViewer::answer(std::string offer, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    offer_ = std::move(offer);
  }
  launch("");
  return wait_answer(limit);
}

// Here the page makes its own offer. The answer it posts only shows that it started, and its text
// is dropped.
Result<void> BrowserViewer::start_loopback(std::chrono::milliseconds limit) {
  launch("?loopback=1");
  auto answered = wait_answer(limit);
  if (!answered) return fail(answered.error());
  return {};
}

Result<std::string> BrowserViewer::wait_answer(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Wakes on every request serve_connection handles. If both an answer and a failure are set, the
  // failure is reported. Neither is ever cleared, so a later call returns at once with the same
  // outcome.
  if (!changed_.wait_for(lock, limit, [&] { return answer_.has_value() || failure_.has_value(); })) {
    return fail(Error("the browser did not answer in time"));
  }
  if (failure_) return fail(Error(fmt::format("the browser page failed: {}", *failure_)));
  return *answer_;
}

bool BrowserViewer::wait_report(const std::function<bool(const BrowserReport&)>& check,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // check runs with mutex_ held. It is re-run after every handled request, not only after new
  // reports.
  return changed_.wait_for(lock, limit, [&] { return report_.has_value() && check(*report_); });
}

std::optional<BrowserReport> BrowserViewer::last_report() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so it stays valid while the server thread replaces report_.
  return report_;
}

std::string BrowserViewer::browser_log() const { return browser_ ? browser_->stderr_text() : std::string(); }

void BrowserViewer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, just tries again. Connections are
    // served one at a time on this thread.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

// Minimal HTTP. It reads until the blank line that ends the head, takes Content-Length (or zero),
// then reads that many body bytes. A peer that closes early gets no reply. Example: "POST /answer
// HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" gives length 5 and body "hello".
void BrowserViewer::serve_connection(int fd) {
  std::string data;
  char buffer[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Searching on the lower-cased copy makes the header name case-insensitive. The leading "\r\n"
  // means only a header line can match, never the request line. 17 is the length of
  // "\r\ncontent-length:", and stoul skips the spaces before the number.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
  data.erase(0, head_end + 4);
  while (data.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string body = data.substr(0, length);
  // The text between the first and second spaces, e.g. "/viewer?loopback=1" from "GET
  // /viewer?loopback=1 HTTP/1.1".
  const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  const bool post = head.starts_with("POST ");

  std::string type = "text/plain";
  std::string reply;
  int status = 200;
  {
    std::lock_guard lock(mutex_);
    // starts_with lets the query string through.
    if (!post && target.starts_with("/viewer")) {
      type = "text/html";
      reply = page_;
    } else if (!post && target == "/offer") {
      reply = offer_;
    } else if (post && target == "/answer") {
      answer_ = body;
    } else if (post && target == "/failed") {
      failure_ = body;
    } else if (post && target == "/report") {
      try {
        report_ = parse_report(body);
      } catch (const std::exception& e) {
        failure_ = fmt::format("unreadable report: {}", e.what());
      }
    } else {
      status = 404;
    }
  }
  // Notified after the lock is released, for every request.
  changed_.notify_all();
  // Connection: close together with the write-side shutdown marks the end of the reply. serve
  // closes the descriptor after this.
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           status, status == 200 ? "OK" : "Not Found", type, reply.size(), reply));
  ::shutdown(fd, SHUT_WR);
}

// Every bound is "at least", so extra video streams or extra open channels still pass. Audio
// counts only when some audio stream has both packets and samples.
bool browser_receives(const BrowserReport& report, std::size_t video_tracks, bool audio, std::size_t channels) {
  std::size_t decoding = 0;
  bool sound = false;
  for (const auto& s : report.inbound) {
    if (s.kind == "video" && s.frames_decoded > 0) ++decoding;
    if (s.kind == "audio" && s.packets_received > 0 && s.total_samples_received > 0) sound = true;
  }
  const auto open = std::count_if(report.channels.begin(), report.channels.end(), [](const auto& c) { return c.open; });
  return decoding >= video_tracks && (sound || !audio) && static_cast<std::size_t>(open) >= channels;
}

namespace {

// After decoding and five open channels, it checks each channel's order, ordering and retransmit
// limit. Only "trace" has maxRetransmits 0.
TEST(BrowserViewerSupport, LoopbackPageDecodesAndOpensTheChannels) {
  if (!BrowserViewer::available()) GTEST_SKIP() << "Chromium is not installed";
  BrowserViewer browser;
  auto started = browser.start_loopback();
  ASSERT_TRUE(started.has_value()) << started.error().text() << "\n" << browser.browser_log();
  ASSERT_TRUE(browser.wait_report([](const BrowserReport& r) { return browser_receives(r, 1, true, 5); }))
      << browser.browser_log();

  // The dereference holds because wait_report returned true only with a report present.
  const auto report = *browser.last_report();
  EXPECT_EQ(report.connection, "connected");
  ASSERT_EQ(report.channels.size(), 5u);
  const std::vector<std::tuple<std::string, bool, std::optional<int>>> expected{
      {"control", true, std::nullopt}, {"input", true, std::nullopt}, {"files", true, std::nullopt},
      {"cursor", false, std::nullopt}, {"trace", false, 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.channels[i].label, std::get<0>(expected[i]));
    EXPECT_EQ(report.channels[i].ordered, std::get<1>(expected[i])) << report.channels[i].label;
    EXPECT_EQ(report.channels[i].max_retransmits, std::get<2>(expected[i])) << report.channels[i].label;
  }
}

}  // namespace
}  // namespace zelk::test
