#include "http/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/http_server.hpp"
#include "system/scoped_env.hpp"

namespace zelk::http {
namespace {

using test::HttpRequest;
using test::HttpServer;

// The proxy variables are cleared so that the machine's own settings do not
// decide the outcome.
class HttpClient : public ::testing::Test {
 protected:
  HttpClient() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
  }
  testing::ScopedEnv env_;
};

TEST_F(HttpClient, PostsJsonAndReturnsTheStatus) {
  HttpServer server;
  auto status = post_json(server.origin() + "/v1/crash", R"({"a":"b"})");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/crash");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":"b"})");
}

TEST_F(HttpClient, StatusesBelow400AreAnswersAndTheRestFailures) {
  struct Case {
    int status;
    bool answer;
  };
  for (const Case c : {Case{204, true}, Case{299, true}, Case{301, true}, Case{399, true}, Case{400, false},
                       Case{404, false}, Case{503, false}, Case{599, false}}) {
    HttpServer server([&](const HttpRequest&) { return c.status; });
    auto got = post_json(server.origin() + "/crash", "{}");
    if (c.answer) {
      ASSERT_TRUE(got) << c.status << ": " << got.error().text();
      EXPECT_EQ(*got, c.status);
    } else {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().text(), fmt::format("the requested URL returned error: {}", c.status));
    }
    // A redirect is not followed.
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST_F(HttpClient, UnsafeOrInvalidUrlsAreRefusedBeforeSending) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://broker.example.com/crash", "plain http is refused for a host other than this computer: broker.example.com"},
      {"http://10.0.0.1:8080/crash", "plain http is refused for a host other than this computer: 10.0.0.1"},
      {"ftp://127.0.0.1/crash", "the URL scheme is not http or https: ftp"},
      {"ws://127.0.0.1/crash", "the URL scheme is not http or https: ws"},
  };
  for (const auto& c : cases) {
    auto got = post_json(c.url, "{}");
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text(), c.error);
  }
  auto guessed = post_json("127.0.0.1/crash", "{}");
  ASSERT_FALSE(guessed);
  EXPECT_TRUE(guessed.error().text().starts_with("the URL is not valid: ")) << guessed.error().text();
}

TEST_F(HttpClient, NoServerIsAFailure) {
  std::uint16_t port;
  {
    HttpServer gone;
    port = gone.port();
  }
  auto got = post_json(fmt::format("http://127.0.0.1:{}/crash", port), "{}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to connect")) << got.error().text();
}

TEST_F(HttpClient, UpperCaseHttpsProxyCarriesTheRequest) {
  // The test server plays the proxy: it sees the CONNECT for the tunnel and refuses it.
  HttpServer proxy([](const HttpRequest&) { return 403; });
  env_.set("HTTPS_PROXY", proxy.origin());
  auto got = post_json("https://broker.invalid/v1/crash", "{}");
  ASSERT_FALSE(got);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "broker.invalid:443");
}

TEST_F(HttpClient, LoopbackIsReachedDirectlyWhateverTheProxyVariables) {
  HttpServer server;
  HttpServer proxy([](const HttpRequest&) { return 403; });
  env_.set("HTTP_PROXY", proxy.origin());
  env_.set("ALL_PROXY", proxy.origin());
  auto got = post_json(server.origin() + "/crash", "{}");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace zelk::http
