#include "http/client.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "http/proxy.hpp"

namespace zelk::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global set-up is not thread-safe in every build; a function-local
// static runs it once, whichever thread posts first.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What the callbacks of one request watch. Lives on the calling thread's stack
// for the length of the request.
struct Watch {
  enum class Ended : std::uint8_t { No, Stopped, NotConnected, TooLong, BodyCapped };

  CURL* easy = nullptr;
  runtime::Clock* clock = nullptr;
  std::chrono::steady_clock::time_point connect_by;
  std::chrono::steady_clock::time_point done_by;
  std::stop_token stop;
  std::size_t body_bytes = 0;
  Ended ended = Ended::No;
};

// The answer's body is not used: it is counted, not kept, and reading stops
// once it is over the cap.
size_t count_body(char*, size_t size, size_t count, void* watch_ptr) {
  auto& watch = *static_cast<Watch*>(watch_ptr);
  watch.body_bytes += size * count;
  if (watch.body_bytes > kMaxAnswerBodyBytes) {
    watch.ended = Watch::Ended::BodyCapped;
    return 0;  // libcurl ends the transfer with a write error
  }
  return size * count;
}

// Called by libcurl at least about once a second, also while nothing moves.
int check_progress(void* watch_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& watch = *static_cast<Watch*>(watch_ptr);
  if (watch.stop.stop_requested()) {
    watch.ended = Watch::Ended::Stopped;
    return 1;
  }
  const auto now = watch.clock->now_mono();
  if (now >= watch.done_by) {
    watch.ended = Watch::Ended::TooLong;
    return 1;
  }
  if (now >= watch.connect_by) {
    curl_off_t connected_after = 0;
    if (curl_easy_getinfo(watch.easy, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK &&
        connected_after == 0) {
      watch.ended = Watch::Ended::NotConnected;
      return 1;
    }
  }
  return 0;
}

std::string_view ended_text(Watch::Ended ended) {
  switch (ended) {
    case Watch::Ended::Stopped: return "the request was stopped";
    case Watch::Ended::NotConnected: return "the connection could not be made in time";
    case Watch::Ended::TooLong: return "the server did not answer in time";
    case Watch::Ended::No:
    case Watch::Ended::BodyCapped: break;
  }
  return {};
}

// libcurl's texts start with a capital ("Failed to connect ..."); ours are
// lower-case sentences. "URL ..." and the like keep their capitals.
std::string sentence(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Plain http only where it cannot leave this computer: a crash report is the
// user's data.
Result<void> check_safe(const Target& target) {
  if (target.scheme == "https") return {};
  if (target.scheme == "http") {
    if (is_loopback_host(target.host)) return {};
    return fail(Error(fmt::format("plain http is refused for a host other than this computer: {}", target.host)));
  }
  return fail(Error(fmt::format("the URL scheme is not http or https: {}", target.scheme)));
}

}  // namespace

Result<int> post_json(std::string_view url, std::string_view body, const RequestOptions& options) {
  // Both this check and the request go through libcurl's own URL parser, so
  // the host checked is the host contacted.
  auto target = parse_target(url);
  if (!target) return fail(target.error());
  if (auto safe = check_safe(*target); !safe) return fail(safe.error());

  if (!curl_ready()) return fail(Error("the HTTP client could not be started"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error("the HTTP client could not be started"));
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "content-type: application/json"));
  if (!headers) return fail(Error("the HTTP client could not be started"));

  // The proxy is chosen here, not by libcurl: it would ignore an upper-case
  // HTTP_PROXY. An empty CURLOPT_PROXY means "no proxy", and an empty
  // CURLOPT_NOPROXY keeps libcurl from applying NO_PROXY a second time.
  const std::optional<std::string> proxy = proxy_for(*target, proxy_environment());
  const std::string url_text(url);
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  Watch watch;
  watch.easy = h;
  watch.clock = options.clock != nullptr ? options.clock : &runtime::default_clock();
  const auto start = watch.clock->now_mono();
  watch.connect_by = start + kConnectTimeout;
  watch.done_by = start + kRequestTimeout;
  watch.stop = options.stop;

  bool set = curl_easy_setopt(h, CURLOPT_URL, url_text.c_str()) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "") == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count_body) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_WRITEDATA, &watch) == CURLE_OK;
  // The time-outs and the stop are checked here, on the caller's clock.
  set = set && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_progress) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  // 400 to 599 are failures of the request, with libcurl's text for the status.
  set = set && curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
  // Called from pool threads: keep libcurl away from process-wide signal handlers.
  set = set && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
#ifdef _WIN32
  // OpenSSL has no trusted roots of its own on Windows: the system's "ROOT" store.
  set = set && curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
#endif
  if (!set) return fail(Error("the HTTP client could not be set up"));

  const CURLcode done = curl_easy_perform(h);
  if (done != CURLE_OK && watch.ended != Watch::Ended::BodyCapped) {
    if (watch.ended != Watch::Ended::No) return fail(Error(std::string(ended_text(watch.ended))));
    return fail(Error(sentence(error_text[0] != '\0' ? error_text : curl_easy_strerror(done))));
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return fail(Error("the answer's status could not be read"));
  }
  return static_cast<int>(status);
}

}  // namespace zelk::http
