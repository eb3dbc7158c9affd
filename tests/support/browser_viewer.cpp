// The headless-Chromium viewer harness.
#include "support/browser_viewer.hpp"
#include "support/chromium.hpp"
#include "support/test_paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelk::test {
namespace {

// Parses the JSON the page posts. Missing scalar fields fall back to the defaults given to
// value(), and "pictures" may be absent, but a missing "tracks", "inbound" or "channels" array
// makes at() throw; respond turns that into failure_.
BrowserReport parse_report(const std::string& body) {
  const auto j = nlohmann::json::parse(body);
  BrowserReport r;
  r.connection = j.value("connection", "");
  for (const auto& t : j.at("tracks")) r.tracks.push_back({t.value("kind", ""), t.value("id", "")});
  for (const auto& s : j.at("inbound")) {
    r.inbound.push_back({s.value("kind", ""), s.value("ssrc", 0u), s.value("packetsReceived", 0ull),
                         s.value("framesDecoded", 0ull), s.value("totalSamplesReceived", 0ull),
                         s.value("totalAudioEnergy", 0.0), s.value("concealedSamples", 0ull)});
  }
  // Packs an [r, g, b] array into 0xRRGGBB, so [255, 128, 0] gives 0xFF8000.
  const auto rgb = [](const nlohmann::json& c) {
    return c.at(0).get<std::uint32_t>() << 16 | c.at(1).get<std::uint32_t>() << 8 | c.at(2).get<std::uint32_t>();
  };
  if (j.contains("pictures")) {
    for (const auto& p : j.at("pictures"))
      r.pictures.push_back({p.value("width", 0u), p.value("height", 0u), rgb(p.at("left")), rgb(p.at("right"))});
  }
  for (const auto& c : j.at("channels")) {
    BrowserReport::Channel channel{c.value("label", ""), c.value("ordered", true), std::nullopt, c.value("open", false),
                                   c.value("closed", false)};
    // A reliable channel reports no number here (null or absent), so only a numeric value is kept
    // and max_retransmits otherwise stays nullopt.
    if (c.contains("maxRetransmits") && c["maxRetransmits"].is_number()) channel.max_retransmits = c["maxRetransmits"];
    r.channels.push_back(std::move(channel));
  }
  return r;
}

}  // namespace

bool BrowserViewer::available() { return chromium_available(); }

// Reads the page before the server starts, so the first request never sees an empty page_; an
// unreadable page leaves page_ empty and throws.
BrowserViewer::BrowserViewer() {
  std::ifstream page(ZELK_BROWSER_VIEWER_PAGE);
  std::stringstream text;
  text << page.rdbuf();
  page_ = text.str();
  if (page_.empty()) throw std::runtime_error("the browser viewer page is missing");

  // The responder captures this, which is why the server is created last here and torn down before
  // the members it reads.
  server_ = std::make_unique<HttpServer>(
      HttpServer::Responder([this](const HttpRequest& request) { return respond(request); }));
}

// Chromium goes first so it stops posting, then the server, while the fields its responder writes
// still exist.
BrowserViewer::~BrowserViewer() {
  browser_.reset();
  server_.reset();
}

// The query rides on the path, such as origin + "/viewer?own=1"; respond matches with
// starts_with("/viewer"), so any query still gets the page.
void BrowserViewer::launch(const std::string& query) { open(fmt::format("{}/viewer{}", server_->origin(), query)); }

// Assigning replaces any earlier child process object held in browser_.
void BrowserViewer::open(const std::string& url) { browser_ = start_chromium(dir_.path(), url); }

Result<std::string> BrowserViewer::answer(std::string offer, std::chrono::milliseconds limit) {
  return answer_on_page(std::move(offer), "", limit);
}

Result<std::string> BrowserViewer::answer_opening_own_channels(std::string offer, std::chrono::milliseconds limit) {
  return answer_on_page(std::move(offer), "?own=1", limit);
}

Result<std::string> BrowserViewer::answer_on_page(std::string offer, const std::string& query,
                                                  std::chrono::milliseconds limit) {
  {
    // The offer is stored before Chromium starts, because the page fetches it from /offer as soon
    // as it loads.
    std::lock_guard lock(mutex_);
    offer_ = std::move(offer);
  }
  launch(query);
  return wait_answer(limit);
}

Result<void> BrowserViewer::start_loopback(std::chrono::milliseconds limit) {
  // The answer's text is not needed in loopback mode; only its arrival, or a failure, matters.
  launch("?loopback=1");
  auto answered = wait_answer(limit);
  if (!answered) return fail(answered.error());
  return {};
}

Result<std::string> BrowserViewer::wait_answer(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Wakes on an answer or a failure; a failure is checked first, so it wins when both have
  // arrived.
  if (!changed_.wait_for(lock, limit, [&] { return answer_.has_value() || failure_.has_value(); })) {
    return fail(Error("the browser did not answer in time"));
  }
  if (failure_) return fail(Error(fmt::format("the browser page failed: {}", *failure_)));
  return *answer_;
}

bool BrowserViewer::wait_report(const std::function<bool(const BrowserReport&)>& check,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // check runs with mutex_ held, on every notification, so it must not call back into this viewer,
  // since the mutex is not recursive.
  return changed_.wait_for(lock, limit, [&] { return report_.has_value() && check(*report_); });
}

std::optional<BrowserReport> BrowserViewer::last_report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

std::string BrowserViewer::browser_log() const { return browser_ ? browser_->stderr_text() : std::string(); }

// Runs on the server thread; every branch, including a 404, ends in a notification, and waiters
// recheck their own predicates.
HttpResponse BrowserViewer::respond(const HttpRequest& request) {
  const bool post = request.method == "POST";
  const std::string& target = request.target;
  HttpResponse response;
  {
    std::lock_guard lock(mutex_);
    if (!post && target.starts_with("/viewer")) {
      response.content_type = "text/html";
      response.body = page_;
    } else if (!post && target == "/offer") {
      response.body = offer_;
    } else if (post && target == "/answer") {
      answer_ = request.body;
    } else if (post && target == "/failed") {
      failure_ = request.body;
    } else if (post && target == "/report") {
      try {
        // An unreadable report sets failure_, which ends wait_answer with an error but leaves
        // report_ as it was.
        report_ = parse_report(request.body);
      } catch (const std::exception& e) {
        failure_ = fmt::format("unreadable report: {}", e.what());
      }
    } else {
      response.status = 404;
    }
  }
  // Notifies after the lock is released, so woken waiters do not block on it at once.
  changed_.notify_all();
  return response;
}

// With video_tracks 2, audio false and channels 1, true needs two video streams with decoded
// frames and one open channel; audio counts only once both packets and played-out samples are
// nonzero.
bool browser_receives(const BrowserReport& report, std::size_t video_tracks, bool audio, std::size_t channels) {
  std::size_t decoding = 0;
  bool sound = false;
  for (const auto& s : report.inbound) {
    if (s.kind == "video" && s.frames_decoded > 0) ++decoding;
    if (s.kind == "audio" && s.packets_received > 0 && s.total_samples_received > 0) sound = true;
  }
  const auto open = std::count_if(report.channels.begin(), report.channels.end(), [](const auto& c) { return c.open; });
  // count_if returns a signed count, cast here to compare with the size_t argument.
  return decoding >= video_tracks && (sound || !audio) && static_cast<std::size_t>(open) >= channels;
}

}  // namespace zelk::test
