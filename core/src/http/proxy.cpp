/*
 * Works out whether a request goes through a proxy, and which one, from a snapshot of the proxy
 * variables. parse_target gives the lower-case scheme and host. proxy_for first sends loopback
 * hosts direct. It then picks the first non-empty variable for the scheme. Last, it checks that
 * choice against no_proxy through bypassed and host_matches.
 */
#include "http/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "system/env.hpp"

namespace zelk::http {
namespace {

constexpr std::array<std::string_view, 8> kProxyVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// Folds ASCII letters byte by byte. Multi-byte characters pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The first of the names whose value is not empty.
std::optional<std::string> first_set(const Environment& environment, std::initializer_list<std::string_view> names) {
  // Lower case is listed before upper case at each call site, so "http_proxy" wins over
  // "HTTP_PROXY" when both are set. A variable set to "" is skipped, as if absent.
  for (std::string_view name : names) {
    const auto it = environment.find(name);
    if (it != environment.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// The host is compared as given, so matching is only case-insensitive for a lower-case host like
// the one parse_target yields. For example, entry ".Example.com" becomes "example.com" and matches
// "example.com" and "a.example.com". It does not match "badexample.com", because the character
// before the suffix must be a dot.
bool host_matches(std::string_view host, std::string_view entry) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  // An entry that is only "." or "[]" would otherwise match every host through the suffix test.
  if (entry.empty()) return false;
  const std::string pattern = lower(entry);
  if (host == pattern) return true;
  return host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.';
}

// For example, "example.com, .corp" splits into "example.com", "" (between the comma and the
// blank) and ".corp". The empty piece never matches, and "a.corp" matches the last entry.
bool bypassed(std::string_view host, std::string_view no_proxy) {
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const std::size_t end = std::min(no_proxy.find_first_of(", \t", at), no_proxy.size());
    const std::string_view entry = no_proxy.substr(at, end - at);
    if (entry == "*" || host_matches(host, entry)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

Result<Target> parse_target(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail(Error("the URL could not be parsed: out of memory"));
  // Schemes curl does not know parse too, so that they are refused by name.
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return fail(Error(fmt::format("the URL is not valid: {}", curl_url_strerror(set))));

  Target target;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &target.scheme}, std::pair{CURLUPART_HOST, &target.host}}) {
    char* raw = nullptr;
    const CURLUcode got = curl_url_get(handle.get(), part, &raw, 0);
    // The string libcurl returns is freed through curl_free on every path, including the failure
    // return.
    std::unique_ptr<char, TextDeleter> text(raw);
    if (got != CURLUE_OK || !text) return fail(Error(fmt::format("the URL is not valid: {}", curl_url_strerror(got))));
    *out = lower(text.get());
  }
  // libcurl returns an IPv6 host with brackets. Removing them lets is_loopback_host and no_proxy
  // entries see the bare address.
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  return target;
}

bool is_loopback_host(std::string_view host) {
  const std::string name = lower(host);
  if (name == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, name.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, name.c_str(), v6) == 1) {
    // Only ::1 passes: fifteen zero bytes followed by a 1.
    return std::all_of(v6, v6 + 15, [](unsigned char b) { return b == 0; }) && v6[15] == 1;
  }
  return false;
}

Environment proxy_environment() {
  Environment environment;
  for (std::string_view name : kProxyVariables) {
    // Only variables that exist are stored. An empty value is still kept here, and first_set
    // ignores it later.
    if (auto value = system::env::var(name)) environment.emplace(name, std::move(*value));
  }
  return environment;
}

std::optional<std::string> proxy_for(const Target& target, const Environment& environment) {
  // Loopback is decided before any variable is read, so neither a proxy nor no_proxy can change
  // it.
  if (is_loopback_host(target.host)) return std::nullopt;
  std::optional<std::string> proxy;
  if (target.scheme == "https") {
    proxy = first_set(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  } else if (target.scheme == "http") {
    proxy = first_set(environment, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  } else {
    proxy = first_set(environment, {"all_proxy", "ALL_PROXY"});
  }
  if (!proxy) return std::nullopt;
  if (auto no_proxy = first_set(environment, {"no_proxy", "NO_PROXY"}); no_proxy && bypassed(target.host, *no_proxy)) {
    return std::nullopt;
  }
  return proxy;
}

std::optional<std::string> proxy_for(std::string_view url, const Environment& environment) {
  auto target = parse_target(url);
  // A URL that does not parse gets no proxy instead of an error.
  if (!target) return std::nullopt;
  return proxy_for(*target, environment);
}

}  // namespace zelk::http
