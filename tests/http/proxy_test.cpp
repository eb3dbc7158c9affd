/*
 * Checks the pure helpers behind the HTTP client's routing. parse_target splits a URL into a
 * lower-cased scheme and host or reports it invalid; is_loopback_host decides which hosts count as
 * this computer; proxy_for picks a proxy URL from a supplied Environment rather than the process's
 * own. proxy_for returns an empty optional for a direct connection, and loopback hosts and invalid
 * URLs always get one.
 */
#include "http/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk::http {
namespace {

TEST(HttpTarget, SchemeAndHostAsLibcurlParsesThem) {
  struct Case {
    const char* url;
    Target want;
  };
  // Scheme and host come out lower-cased, with the user info, port, path, query and fragment
  // dropped; brackets around an IPv6 host are removed, and an unknown scheme is still parsed.
  const Case cases[] = {
      {"https://broker.example/v1/crash", {"https", "broker.example"}},
      {"HTTPS://User:pw@Broker.Example:8443/x?y#z", {"https", "broker.example"}},
      {"http://127.0.0.1:9/crash", {"http", "127.0.0.1"}},
      {"http://[::1]:9/crash", {"http", "::1"}},
      {"gopher://example/", {"gopher", "example"}},
  };
  for (const auto& c : cases) {
    auto got = parse_target(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(HttpTarget, UrlWithoutSchemeIsNotGuessed) {
  // An empty string and a scheme with no host are as invalid as a URL without a scheme; each error
  // starts with the same prefix.
  for (const char* url : {"broker.example/crash", "/crash", "", "http://"}) {
    auto got = parse_target(url);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().text().starts_with("the URL is not valid: ")) << got.error().text();
  }
}

TEST(HttpTarget, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "127.1.2.3", "::1",
                           "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::2", "::ffff:10.0.0.1",
                           "localhost.example", "mylocalhost", "127.0.0.1.example"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(HttpProxy, ChoiceFromTheEnvironment) {
  struct Case {
    const char* what;
    const char* url;
    Environment env;
    std::optional<std::string> want;
  };
  const char* https = "https://broker.example.com/v1/crash";
  const char* http = "http://broker.example.com/crash";
  // The rules traced by these cases: lower case before upper case, an empty value counts as unset,
  // the scheme's own variable before ALL_PROXY, and NO_PROXY entries split at commas with blanks,
  // matched without regard to case against the whole host or a suffix that starts at a dot; "*"
  // anywhere bypasses all hosts.
  const Case cases[] = {
      {"no variables: direct", https, {}, std::nullopt},
      {"https uses HTTPS_PROXY", https, {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1"},
      {"https: lower case before upper case", https, {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "http://low:1"},
      {"https: an empty lower-case value counts as unset", https,
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:1"}}, "http://up:1"},
      {"https ignores the http variables", https, {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}},
       std::nullopt},
      {"http honours upper-case HTTP_PROXY", http, {{"HTTP_PROXY", "http://up:1"}}, "http://up:1"},
      {"http: lower case before upper case", http, {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       "http://low:1"},
      {"http ignores the https variables", http, {{"HTTPS_PROXY", "http://p:1"}}, std::nullopt},
      {"ALL_PROXY when the scheme has none", https, {{"ALL_PROXY", "socks5://all:1"}}, "socks5://all:1"},
      {"all_proxy before ALL_PROXY", http, {{"all_proxy", "http://low:1"}, {"ALL_PROXY", "http://up:1"}},
       "http://low:1"},
      {"the scheme's variable before ALL_PROXY", https,
       {{"all_proxy", "http://all:1"}, {"HTTPS_PROXY", "http://s:1"}}, "http://s:1"},
      {"NO_PROXY * bypasses every host", https, {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, std::nullopt},
      {"NO_PROXY * among other entries", https, {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.org,*"}},
       std::nullopt},
      {"NO_PROXY domain covers its subdomains", https,
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"NO_PROXY leading dot", https, {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, std::nullopt},
      {"NO_PROXY exact host, upper case", https,
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "BROKER.EXAMPLE.COM"}}, std::nullopt},
      {"NO_PROXY list with blanks", https,
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.org, example.com"}}, std::nullopt},
      {"NO_PROXY suffix that is not a domain", https,
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}}, "http://p:1"},
      {"NO_PROXY of a subdomain does not cover the parent", "https://example.com/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "broker.example.com"}}, "http://p:1"},
      {"no_proxy before NO_PROXY", https,
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org"}, {"NO_PROXY", "*"}}, "http://p:1"},
      {"NO_PROXY IPv6 entry in brackets", "https://[2001:db8::1]/crash",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]"}}, std::nullopt},
      {"loopback address is never proxied", "http://127.0.0.1:8080/crash", {{"HTTP_PROXY", "http://p:1"}},
       std::nullopt},
      {"localhost is never proxied", "https://localhost/crash", {{"ALL_PROXY", "http://p:1"}}, std::nullopt},
      {"IPv6 loopback is never proxied", "http://[::1]:8080/crash", {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"an invalid URL gets no proxy", "broker.example.com/crash", {{"ALL_PROXY", "http://p:1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals also checks that a direct connection yields no value rather than an
    // empty string.
    EXPECT_EQ(proxy_for(c.url, c.env), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zelk::http
