// Headless Chromium as a viewer for the browser interoperability tests. A
// small server on 127.0.0.1 serves browser_viewer.html, hands it the host's
// offer, takes its answer and keeps the reports the page posts about what it
// receives (tracks, getStats counters, data channels).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/limits.hpp"
#include "support/process.hpp"

namespace zelk::test {

// One report of the page, as Chromium saw it.
struct BrowserReport {
  struct Track {
    std::string kind;  // "video" or "audio"
    std::string id;
  };
  struct Inbound {
    std::string kind;
    std::uint32_t ssrc = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t frames_decoded = 0;          // video
    std::uint64_t total_samples_received = 0;  // audio, once played out
    double total_audio_energy = 0;             // audio: the sum of squared sample levels over time
    std::uint64_t concealed_samples = 0;       // audio: samples made up for missing packets
  };
  // What one video element shows: its size and the colour (0xRRGGBB) at a
  // quarter and at three quarters of its width, half way down.
  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
  };
  struct Channel {
    std::string label;
    bool ordered = true;
    std::optional<int> max_retransmits;  // none: reliable
    bool open = false;
    bool closed = false;  // it was open or opening, and has closed
  };
  std::string connection;  // RTCPeerConnection.connectionState
  std::vector<Track> tracks;
  std::vector<Inbound> inbound;
  std::vector<Channel> channels;
  std::vector<Picture> pictures;  // one per video element showing a picture
};

// Owned by one test. The server thread serves one connection at a time;
// `mutex_` guards the offer, the answer, the failure and the last report,
// and `changed_` wakes the waiting test thread. Chromium runs as a child
// with a fresh profile and is killed with the harness.
class BrowserViewer {
 public:
  // Chromium's start, and its answer or report over the loopback: a few
  // seconds on a quiet machine.
  static constexpr std::chrono::milliseconds kLimit = allowing(std::chrono::seconds(6));

  BrowserViewer();
  ~BrowserViewer();
  BrowserViewer(const BrowserViewer&) = delete;
  BrowserViewer& operator=(const BrowserViewer&) = delete;

  // Whether Chromium is installed where the tests look for it.
  static bool available();

  // Opens the page on the host's offer and returns the browser's answer.
  Result<std::string> answer(std::string offer, std::chrono::milliseconds limit = kLimit);
  // The same for a page that opens channels of its own when the host asks
  // (see the page's ?own=1).
  Result<std::string> answer_opening_own_channels(std::string offer, std::chrono::milliseconds limit = kLimit);
  // Opens the page in loopback mode: a second connection in the page sends.
  Result<void> start_loopback(std::chrono::milliseconds limit = kLimit);

  // Opens another page (the local viewer's, say) in the same Chromium set-up;
  // that page's reports go wherever it posts them.
  void open(const std::string& url);

  // Waits until a report satisfies `check`; false when `limit` passed.
  bool wait_report(const std::function<bool(const BrowserReport&)>& check, std::chrono::milliseconds limit = kLimit);
  std::optional<BrowserReport> last_report() const;
  // Chromium's standard error so far, for a failure message.
  std::string browser_log() const;

 private:
  HttpResponse respond(const HttpRequest& request);
  void launch(const std::string& query);
  Result<std::string> answer_on_page(std::string offer, const std::string& query, std::chrono::milliseconds limit);
  Result<std::string> wait_answer(std::chrono::milliseconds limit);

  TempDir dir_;
  std::string page_;
  std::unique_ptr<ChildProcess> browser_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string offer_;
  std::optional<std::string> answer_;
  std::optional<std::string> failure_;
  std::optional<BrowserReport> report_;

  // Last, so that its thread stops before anything it touches goes.
  std::unique_ptr<HttpServer> server_;
};

// Whether a report shows every received track decoding and `channels` open.
bool browser_receives(const BrowserReport& report, std::size_t video_tracks, bool audio, std::size_t channels);

}  // namespace zelk::test
