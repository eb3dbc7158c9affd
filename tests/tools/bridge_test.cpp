/*
 * Tests the bridge between the loopback page server and the engine's request channel. The fixture
 * makes an unbounded channel, gives the sender to a ViewerBridge with a fixed key and page body,
 * and keeps the receiver so that forwarded() can drain what the bridge passed on, written as
 * request lines. Page requests go in through handle() as method, target, key header and body.
 * Engine events go in through take() and come back out by polling /api/messages. Each test checks
 * the status codes and what did or did not reach the channel.
 */
#include "local_viewer/bridge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_viewer/page_server.hpp"

namespace zelk::tools {
namespace {

// 32 lowercase hex characters, the same shape new_page_key is checked for below.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // The receiver stays in the fixture, so the channel is open while the bridge runs.
    auto [sender, receiver] = runtime::unbounded_channel<session::Request>();
    requests_ = std::move(receiver);
    bridge_.emplace(std::move(sender), std::string(kKey), "<html>page</html>");
  }

  // The key argument travels as the header key and defaults to the right one; tests pass another
  // to be refused.
  PageResponse get(std::string target, std::string key = std::string(kKey)) {
    return bridge_->handle({"GET", std::move(target), std::move(key), ""});
  }
  PageResponse post(std::string target, std::string body, std::string key = std::string(kKey)) {
    return bridge_->handle({"POST", std::move(target), std::move(key), std::move(body)});
  }
  // What reached the engine, as request lines.
  std::vector<std::string> forwarded() {
    std::vector<std::string> lines;
    // try_recv does not block, so this empties the channel and stops. Each call therefore sees
    // only what arrived since the last one.
    while (auto request = requests_.try_recv()) {
      std::string line;
      EXPECT_TRUE(backend::write_request(line, *request));
      lines.push_back(line);
    }
    return lines;
  }
  void take_stage(std::string label) {
    bridge_->take(session::Outgoing{session::Event{session::Event::Stage{std::move(label), "detail"}}});
  }
  // `after` goes into the address unparsed, so tests can send values like "x" or "-1".
  nlohmann::json messages(std::string after) {
    auto response = get("/api/messages?after=" + after);
    EXPECT_EQ(response.status, 200) << response.body;
    return nlohmann::json::parse(response.body);
  }

  runtime::Receiver<session::Request> requests_;
  // Optional so it can be built in the constructor body once the channel's sender exists.
  std::optional<ViewerBridge> bridge_;
};

// Any local account, and any web page through the browser, can reach the
// loopback port: without the printed key nothing is served or done.
TEST_F(BridgeTest, EveryRequestNeedsTheKey) {
  // Same length as the key, so only its content differs.
  const std::string wrong(kKey.size(), '0');
  struct Case {
    std::string name;
    PageRequest request;
    int status;
  };
  // The page takes its key from the address, but the API routes take it only from the header. The
  // unknown path and POST to messages carry the right key and get 404, not 403.
  const std::vector<Case> cases = {
      {"the page with its key", {"GET", fmt::format("/?key={}", kKey), "", ""}, 200},
      {"the page without a key", {"GET", "/", "", ""}, 403},
      {"the page with another key", {"GET", "/?key=" + wrong, "", ""}, 403},
      {"the page with a longer key", {"GET", fmt::format("/?key={}0", kKey), "", ""}, 403},
      {"messages without the header", {"GET", "/api/messages", "", ""}, 403},
      {"messages with the key in the address only", {"GET", fmt::format("/api/messages?key={}", kKey), "", ""}, 403},
      {"a command with another key", {"POST", "/api/command", wrong, R"({"Connect":{"id":"1","fingerprint":"AB"}})"}, 403},
      {"a report without the header", {"POST", "/api/report", "", "{}"}, 403},
      {"an unknown path", {"GET", "/favicon.ico", std::string(kKey), ""}, 404},
      {"messages by POST", {"POST", "/api/messages", std::string(kKey), ""}, 404},
  };
  for (const auto& c : cases) {
    const auto response = bridge_->handle(c.request);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(response.body, "<html>page</html>") << c.name;
    }
  }
  // No refused or unknown request put anything on the channel.
  EXPECT_TRUE(forwarded().empty());
}

// The page connects, answers and ends; the host's own settings and secrets
// are out of its reach, and a line that is no command is refused whole.
TEST_F(BridgeTest, OnlyThePagesThreeCommandsReachTheEngine) {
  struct Case {
    std::string body;
    int status;
    std::optional<std::string> forwarded;  // the request line the engine got
  };
  // An accepted body reaches the engine wrapped as {"Command": body}. A command outside Connect,
  // Answer and End gets 403. A Connect without its fingerprint, text that is not JSON, or an empty
  // body gets 400.
  const std::vector<Case> cases = {
      {R"({"Connect":{"id":"123456789","fingerprint":"AB:CD"}})", 200,
       R"({"Command":{"Connect":{"id":"123456789","fingerprint":"AB:CD"}}})"},
      {R"({"Answer":{"sdp":"v=0\r\n"}})", 200, R"({"Command":{"Answer":{"sdp":"v=0\r\n"}}})"},
      {R"("End")", 200, R"({"Command":"End"})"},
      {R"({"SetLockOnEnd":true})", 403, std::nullopt},
      {R"({"SetUnattended":{"password":"secret-password","ask_anyway":false}})", 403, std::nullopt},
      {R"({"Decide":{"accept":true,"grants":{"input":true,"clipboard":true,"audio":true,"files":true}}})", 403,
       std::nullopt},
      {R"("ClearUnattended")", 403, std::nullopt},
      {R"({"Connect":{"id":"1"}})", 400, std::nullopt},
      {"not json", 400, std::nullopt},
      {"", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto response = post("/api/command", c.body);
    EXPECT_EQ(response.status, c.status) << c.body << ": " << response.body;
    // Drained after each case, so a case's lines are checked alone.
    const auto lines = forwarded();
    if (c.forwarded) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.forwarded}) << c.body;
    } else {
      EXPECT_TRUE(lines.empty()) << c.body;
    }
  }
}

TEST_F(BridgeTest, ACommandForAnEngineThatHasGoneSaysSo) {
  requests_ = {};  // the receiving end goes: the channel is closed
  const auto response = post("/api/command", R"("End")");
  // A closed channel gives 503 with this text rather than dropping the command silently.
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "the viewer agent has gone");
}

// The page polls with the number after the last message it saw: it gets
// every newer message once, in order, as the engine's own lines.
TEST_F(BridgeTest, MessagesComeInOrderFromTheNumberThePageAsksFor) {
  // Before any event: next 0, no host id, no messages.
  EXPECT_EQ(messages("0"), nlohmann::json::parse(R"({"next":0,"hostId":null,"messages":[]})"));
  take_stage("one");
  take_stage("two");
  take_stage("three");
  bridge_->set_host_id("987654321");

  // next counts every message taken so far. after=N returns messages numbered N onward, counting
  // from 0: after=2 gives the third, and an `after` at or past next gives none rather than an
  // error.
  const auto all = messages("0");
  EXPECT_EQ(all["next"], 3);
  EXPECT_EQ(all["hostId"], "987654321");
  ASSERT_EQ(all["messages"].size(), 3u);
  EXPECT_EQ(all["messages"][0], nlohmann::json::parse(R"({"Session":{"kind":"stage","label":"one","detail":"detail"}})"));
  EXPECT_EQ(all["messages"][2]["Session"]["label"], "three");

  const auto newer = messages("2");
  ASSERT_EQ(newer["messages"].size(), 1u);
  EXPECT_EQ(newer["messages"][0]["Session"]["label"], "three");
  EXPECT_TRUE(messages("3")["messages"].empty());
  EXPECT_TRUE(messages("99")["messages"].empty());
  EXPECT_EQ(get("/api/messages?after=x").status, 400);
  EXPECT_EQ(get("/api/messages?after=-1").status, 400);
}

// A page that stops polling cannot make the tool grow without end: the
// oldest messages go, and the numbering goes on.
TEST_F(BridgeTest, OnlyTheNewestMessagesAreKept) {
  // Ten more than are kept: the first ten go, so the oldest kept is labelled "10", while next
  // still counts all of them.
  for (std::size_t n = 0; n < kKeptMessages + 10; ++n) take_stage(std::to_string(n));
  const auto kept = messages("0");
  EXPECT_EQ(kept["next"], kKeptMessages + 10);
  ASSERT_EQ(kept["messages"].size(), kKeptMessages);
  EXPECT_EQ(kept["messages"][0]["Session"]["label"], "10");
  // after=kKeptMessages+9 returns the message of that number, so numbers do not shift when old
  // ones are dropped.
  EXPECT_EQ(messages(std::to_string(kKeptMessages + 9))["messages"][0]["Session"]["label"],
            std::to_string(kKeptMessages + 9));
}

TEST_F(BridgeTest, TheNewestWellFormedReportIsKept) {
  EXPECT_FALSE(bridge_->last_report());
  EXPECT_EQ(post("/api/report", R"({"framesDecoded":3})").status, 200);
  // Malformed and oversized bodies get 400 and leave the earlier report in place.
  EXPECT_EQ(post("/api/report", "{broken").status, 400);
  EXPECT_EQ(post("/api/report", std::string(kMaxReportBytes + 1, ' ')).status, 400);
  EXPECT_EQ(bridge_->last_report(), R"({"framesDecoded":3})");
}

TEST(PageKey, IsFreshHexEveryTime) {
  const auto a = new_page_key();
  const auto b = new_page_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls giving different keys shows each is made afresh.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelk::tools
