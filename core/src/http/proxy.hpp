// Which proxy, if any, carries a request: the conventional proxy variables
// (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, NO_PROXY, each also in lower case),
// decided here rather than by libcurl, which ignores an upper-case HTTP_PROXY.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelk::http {

// The parts of a URL that decide how it is reached, as libcurl parses them:
// the scheme and the host in lower case, an IPv6 host without its brackets.
struct Target {
  std::string scheme;
  std::string host;

  friend bool operator==(const Target&, const Target&) = default;
};

// The scheme and host of an absolute URL; a URL without a scheme fails
// rather than being guessed.
Result<Target> parse_target(std::string_view url);

// "localhost", an address in 127.0.0.0/8, or ::1: a host that a request
// reaches without leaving this computer.
bool is_loopback_host(std::string_view host);

// The proxy variables by name, as read from the process environment.
using Environment = std::map<std::string, std::string, std::less<>>;

// The eight proxy variables that exist in the process environment.
Environment proxy_environment();

// The proxy for a request to `url`, or nothing for a direct connection.
//  - the scheme's own variable (https_proxy, HTTPS_PROXY for https;
//    http_proxy, HTTP_PROXY for http), then all_proxy, ALL_PROXY; lower
//    case before upper case, as curl reads them; an empty value counts as unset;
//  - no_proxy (else NO_PROXY) lists hosts reached directly, separated by
//    commas or blanks: "*" means every host, any other entry matches that
//    host and its subdomains (a leading dot is ignored), case-insensitively;
//  - a loopback host is always reached directly: a proxy elsewhere cannot
//    reach this computer's services, and a plain-http report must not leave it.
std::optional<std::string> proxy_for(std::string_view url, const Environment& environment);
std::optional<std::string> proxy_for(const Target& target, const Environment& environment);

}  // namespace zelk::http
