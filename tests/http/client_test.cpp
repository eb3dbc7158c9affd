/*
 * Exercises post_json against a local test HTTP server: the request it sends, how statuses map to
 * success or failure, URL checks made before anything is sent, proxy choice from the environment,
 * and ends forced by a manual clock or a stop token. The fixture unsets every proxy variable
 * through ScopedEnv, so each test starts with a direct connection and sets only the variables it
 * needs. For the time-out cases the request runs on an async thread while the test thread advances
 * the clock or requests a stop, then waits up to kNotice of real time for the result.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "support/process.hpp"

#include "support/http_server.hpp"
#include "system/scoped_env.hpp"

namespace zelk::http {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using namespace std::chrono_literals;

// Real time a request may take to notice its clock or its stop: libcurl looks
// about once a second. Generous, for a loaded machine; never a measured duration.
constexpr auto kNotice = 30s;

// The proxy variables are cleared so that the machine's own settings do not
// decide the outcome.
class HttpClient : public ::testing::Test {
 protected:
  // All eight spellings are cleared, lower and upper case, because the client honours both and
  // lower case would otherwise win over a variable a test sets.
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
  // requests() lists what the server received, in order; the header is looked up by its lower-case
  // name.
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
  // The boundary is between 399 and 400: every status below it is returned as the value, every
  // status from 400 up becomes an error that names the status.
  for (const Case c : {Case{204, true}, Case{299, true}, Case{301, true}, Case{399, true}, Case{400, false},
                       Case{404, false}, Case{503, false}, Case{599, false}}) {
    // The responder returns only a status, so every request to this server gets that status.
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
  // Plain http is refused for any non-loopback host, private addresses included, and only the http
  // and https schemes are allowed; each refusal names the host or the scheme.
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
  // A URL without a scheme gets no default one; it is rejected as invalid.
  auto guessed = post_json("127.0.0.1/crash", "{}");
  ASSERT_FALSE(guessed);
  EXPECT_TRUE(guessed.error().text().starts_with("the URL is not valid: ")) << guessed.error().text();
}

TEST_F(HttpClient, NoServerIsAFailure) {
  std::uint16_t port;
  {
    // The block ends the server's life before the request, so nothing listens on the port any more
    // and the connect is refused.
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
  // An https URL without a port is tunnelled to port 443 of the target host.
  EXPECT_EQ(requests[0].target, "broker.invalid:443");
}

TEST_F(HttpClient, LoopbackIsReachedDirectlyWhateverTheProxyVariables) {
  HttpServer server;
  // The proxy is set for plain http and for all schemes, yet a loopback URL must still reach the
  // server directly and leave the proxy untouched.
  HttpServer proxy([](const HttpRequest&) { return 403; });
  env_.set("HTTP_PROXY", proxy.origin());
  env_.set("ALL_PROXY", proxy.origin());
  auto got = post_json(server.origin() + "/crash", "{}");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClient, ARequestEndsAtItsTimeOutOrAStopAndIgnoresAnEndlessBody) {
  struct Case {
    const char* name;
    HttpResponse::Delivery delivery;
    std::chrono::seconds advance;  // manual time once the server has the request
    bool stop;
    const char* error;  // none: the status stands
  };
  const Case cases[] = {
      {"no answer", HttpResponse::Delivery::Never, kRequestTimeout, false, "the server did not answer in time"},
      {"stopped while waiting", HttpResponse::Delivery::Never, 0s, true, "the request was stopped"},
      {"an endless body", HttpResponse::Delivery::EndlessBody, 0s, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(HttpServer::Responder([&](const HttpRequest&) {
      HttpResponse answer;
      answer.delivery = c.delivery;
      return answer;
    }));
    runtime::ManualClock clock;
    std::stop_source stop;
    // post_json blocks, so it runs on its own thread; the future is waited on within the
    // iteration, so the clock, stop source and server it refers to outlive it.
    auto got = std::async(std::launch::async, [&] {
      return post_json(server.origin() + "/crash", "{}", RequestOptions{.clock = &clock, .stop = stop.get_token()});
    });
    // Waiting until the server has the request makes sure the clock jump or the stop happens while
    // the request is pending, not before it starts.
    ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }));
    // Only the "no answer" case moves the manual clock, by exactly kRequestTimeout; the others
    // advance 0s, so only the stop or the body decides their outcome.
    clock.advance(c.advance);
    if (c.stop) stop.request_stop();
    ASSERT_EQ(got.wait_for(kNotice), std::future_status::ready);
    auto result = got.get();
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, 200);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST_F(HttpClient, AConnectionThatCannotBeMadeEndsAtTheConnectTimeOut) {
  // A listener whose queue is full: the system drops further handshakes, so
  // a client's connect neither succeeds nor fails.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 and the four non-blocking connects below fill the listener's queue; it never
  // accepts, so later handshakes are dropped and the client's connect hangs.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The socket was bound to port 0, so the system picked the port; getsockname reads it back into
  // address for the fillers and the URL.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }

  runtime::ManualClock clock;
  auto got = std::async(std::launch::async, [&] {
    return post_json(fmt::format("http://127.0.0.1:{}/crash", ntohs(address.sin_port)), "{}",
                     RequestOptions{.clock = &clock, .stop = {}});
  });
  // Not over before the time-out, however long the real wait.
  EXPECT_EQ(got.wait_for(1500ms), std::future_status::timeout);
  // Advancing the manual clock by kConnectTimeout is what ends the connect, so the time-out is
  // measured on the given clock, not in real time.
  clock.advance(kConnectTimeout);
  ASSERT_EQ(got.wait_for(kNotice), std::future_status::ready);
  auto result = got.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the connection could not be made in time");
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace zelk::http
