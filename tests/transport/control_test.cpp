/*
 * Tests the control channel messages: the exact JSON text of each message type, reading that text
 * back, the error text each malformed input gets, and sending and receiving over a data channel.
 * Written forms are checked from a table with one case per type and from two thousand seeded
 * random messages that must write and read back equal. Channel tests use a memory channel pair,
 * with the host end under test and the viewer end playing the peer. A manual clock lets the wait
 * for an opening channel be stepped without real time. The last tests check the saturating
 * microsecond arithmetic behind pong replies.
 */
#include "transport/control.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "json/errors.hpp"
#include "runtime/clock.hpp"
#include "runtime/helpers.hpp"

namespace zelk::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using M = ControlMessage;
using runtime::testing::poll;
using runtime::testing::run;

// The largest u64, used as the edge value for every u64 field in these tests.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Failures show the written form.
void PrintTo(const ControlMessage& message, std::ostream* os) {
  // GoogleTest uses this overload to print a ControlMessage in failure output. A message with no
  // written form prints its error text in angle brackets instead.
  auto text = control_message_text(message);
  *os << (text ? *text : "<" + text.error().text() + ">");
}

namespace {

// --- Written forms ---

struct FormCase {
  // A label shown on failure, a message, and the exact text it must be written as and read back
  // from.
  const char* what;
  ControlMessage message;
  std::string text;
};

std::vector<FormCase> form_cases() {
  return {
      {"ping", M::Ping{42}, R"({"type":"ping","sent":42})"},
      {"pong", M::Pong{kMaxU64, 7, 9}, R"({"type":"pong","sent":18446744073709551615,"received":7,"replied":9})"},
      {"grant", M::Grant{{.input = true, .clipboard = false, .audio = true, .files = false}},
       R"({"type":"grant","input":true,"clipboard":false,"audio":true,"files":false})"},
      {"clipboard", M::Clipboard{"a\"b\\\n\x01\xc3\xa9"}, "{\"type\":\"clipboard\",\"text\":\"a\\\"b\\\\\\n\\u0001\xc3\xa9\"}"},
      {"monitors",
       M::Monitors{{{0, "\\\\.\\DISPLAY1", 1920, 1080, 0, 0}, {1, "DISPLAY2", 1280, 1024, -1280, -120}}, {0, 1}},
       R"({"type":"monitors","list":[{"id":0,"name":"\\\\.\\DISPLAY1","width":1920,"height":1080,"x":0,"y":0},)"
       R"({"id":1,"name":"DISPLAY2","width":1280,"height":1024,"x":-1280,"y":-120}],"watching":[0,1]})"},
      {"monitors, none", M::Monitors{}, R"({"type":"monitors","list":[],"watching":[]})"},
      {"watch", M::Watch{{2, 0}}, R"({"type":"watch","ids":[2,0]})"},
      {"capabilities", M::Capabilities{true, false, true, true},
       R"({"type":"capabilities","sas":true,"restart":false,"chat":true,"call":true})"},
      {"sas", M::Sas{}, R"({"type":"sas"})"},
      {"restart", M::Restart{}, R"({"type":"restart"})"},
      {"restarting", M::Restarting{}, R"({"type":"restarting"})"},
      {"open_view", M::OpenView{4294967295u, 1}, R"({"type":"open_view","view":4294967295,"screen":1})"},
      {"view_offer", M::ViewOffer{1, "v=0\r\n"}, R"({"type":"view_offer","view":1,"sdp":"v=0\r\n"})"},
      {"view_answer", M::ViewAnswer{2, "v=0"}, R"({"type":"view_answer","view":2,"sdp":"v=0"})"},
      {"owner", M::Owner{true}, R"({"type":"owner","busy":true})"},
      {"chat", M::Chat{"hello"}, R"({"type":"chat","text":"hello"})"},
      {"call offer", M::Call{session::CallOffer{7, "v=0", true}},
       R"({"type":"call","call":"offer","id":7,"sdp":"v=0","video":true})"},
      {"call answer", M::Call{session::CallAnswer{8, "a"}}, R"({"type":"call","call":"answer","id":8,"sdp":"a"})"},
      {"call media", M::Call{session::CallMedia{9, true, false}},
       R"({"type":"call","call":"media","id":9,"mic":true,"camera":false})"},
      {"call end", M::Call{session::CallEnd{4294967295u, session::CallEndReason::Unsupported}},
       R"({"type":"call","call":"end","id":4294967295,"why":"unsupported"})"},
      {"end", M::End{}, R"({"type":"end"})"},
  };
}

TEST(ControlForms, EachTypeIsWrittenByteForByteAndReadsBack) {
  // seen is indexed by variant index, so any type left out of the table fails the final loop under
  // its own name.
  std::vector<bool> seen(kControlTypeCount, false);
  for (const FormCase& c : form_cases()) {
    seen[c.message.value.index()] = true;
    auto text = control_message_text(c.message);
    ASSERT_TRUE(text.has_value()) << c.what;
    EXPECT_EQ(*text, c.text) << c.what;
    // Reading the expected text must give back the very message it was written from.
    auto back = parse_control_message(c.text);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().text();
    EXPECT_EQ(*back, c.message) << c.what;
  }
  for (std::size_t i = 0; i < kControlTypeCount; ++i) EXPECT_TRUE(seen[i]) << control_type_name(i);
}

TEST(ControlForms, ATextThatIsNotUtf8HasNoForm) {
  // A lone 0xff byte is not valid UTF-8, so writing fails with a Write error instead of producing
  // JSON.
  auto text = control_message_text(M::Chat{"\xff"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), json::ErrorKind::Write);
}

// Random values of every type write and read back equal.
class RandomMessages {
 public:
  explicit RandomMessages(std::uint32_t seed) : rng_(seed) {}

  // pick(kControlTypeCount) chooses the type: cases 0 to 15 build the listed types, and any higher
  // pick falls to End. Call picks one of its four kinds, and CallEnd casts a value from 0 to 5 to
  // its reason.
  ControlMessage next() {
    switch (pick(kControlTypeCount)) {
      case 0: return M::Ping{u64()};
      case 1: return M::Pong{u64(), u64(), u64()};
      case 2: return M::Grant{{coin(), coin(), coin(), coin()}};
      case 3: return M::Clipboard{text()};
      case 4: {
        M::Monitors m;
        // Zero to three monitors, each with random ids, sizes and signed coordinates.
        for (std::size_t i = pick(4); i > 0; --i) {
          m.list.push_back({u32(), text(), u32(), u32(), i32(), i32()});
        }
        m.watching = ids();
        return m;
      }
      case 5: return M::Watch{ids()};
      case 6: return M::Capabilities{coin(), coin(), coin(), coin()};
      case 7: return M::Sas{};
      case 8: return M::Restart{};
      case 9: return M::Restarting{};
      case 10: return M::OpenView{u32(), u32()};
      case 11: return M::ViewOffer{u32(), text()};
      case 12: return M::ViewAnswer{u32(), text()};
      case 13: return M::Owner{coin()};
      case 14: return M::Chat{text()};
      case 15:
        switch (pick(4)) {
          case 0: return M::Call{session::CallOffer{u32(), text(), coin()}};
          case 1: return M::Call{session::CallAnswer{u32(), text()}};
          case 2: return M::Call{session::CallMedia{u32(), coin(), coin()}};
          default: return M::Call{session::CallEnd{u32(), static_cast<session::CallEndReason>(pick(6))}};
        }
      default: return M::End{};
    }
  }

 private:
  // A uniform value from 0 to n-1; n must be at least 1, or n-1 wraps to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }
  std::uint64_t u64() {
    // Mostly the edges, where number handling breaks.
    switch (pick(4)) {
      case 0: return 0;
      case 1: return kMaxU64;
      // Picks 2 and 3, half the draws, take a uniform value over the full u64 range.
      default: return std::uniform_int_distribution<std::uint64_t>()(rng_);
    }
  }
  // One draw in three is the largest u32.
  std::uint32_t u32() { return pick(3) == 0 ? 4294967295u : std::uniform_int_distribution<std::uint32_t>()(rng_); }
  // Half the draws are the int32 extremes; the rest fall between -4000 and 4000.
  std::int32_t i32() {
    switch (pick(4)) {
      case 0: return std::numeric_limits<std::int32_t>::min();
      case 1: return std::numeric_limits<std::int32_t>::max();
      default: return std::uniform_int_distribution<std::int32_t>(-4000, 4000)(rng_);
    }
  }
  // Zero to three ids, each drawn by u32.
  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> out(pick(4));
    for (auto& id : out) id = u32();
    return out;
  }
  std::string text() {
    // The pieces cover characters JSON escapes, control bytes and non-ASCII sequences, and each
    // text joins zero to eleven of them. Every piece must keep the joined text valid UTF-8,
    // because the random test asserts that every message has a written form.
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "/", "\n", "\r", "\t", "\x01",
                                                    "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string out;
    for (std::size_t i = pick(12); i > 0; --i) out += pieces[pick(pieces.size())];
    return out;
  }

  std::mt19937 rng_;
};

TEST(ControlForms, RandomMessagesReadBackEqual) {
  // A fixed seed makes the sequence, and so any failure, repeat on every run.
  RandomMessages random(20240101);
  for (int i = 0; i < 2000; ++i) {
    const ControlMessage message = random.next();
    auto text = control_message_text(message);
    ASSERT_TRUE(text.has_value());
    auto back = parse_control_message(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().text();
    EXPECT_EQ(*back, message) << *text;
  }
}

// --- Reading ---

struct ReadCase {
  const char* what;
  std::string text;
  ControlMessage expected;
};

// Inputs the reader takes although the writer never produces them: members in any order,
// surrounding white space, unknown members of any shape (repeats included), and capabilities
// without chat and call, which read as false. In the call case the inner call tag comes after the
// other members, and the unknown member named answer is ignored.
TEST(ControlReading, AcceptsWhatTheRulesAllow) {
  const std::vector<ReadCase> cases = {
      {"type need not come first", R"({"sent":5,"type":"ping"})", M::Ping{5}},
      {"the largest u64", R"({"type":"ping","sent":18446744073709551615})", M::Ping{kMaxU64}},
      {"white space around the value", " \t\r\n{\"type\":\"end\"}\n", M::End{}},
      {"members of other names are ignored", R"({"type":"chat","text":"x","from":{"deep":[1,2]}})", M::Chat{"x"}},
      {"extra members on end", R"({"type":"end","reason":"x"})", M::End{}},
      {"extra members on sas", R"({"type":"sas","extra":1})", M::Sas{}},
      {"extra members on restart, even repeated", R"({"type":"restart","a":1,"a":2})", M::Restart{}},
      {"capabilities without chat and call", R"({"type":"capabilities","sas":true,"restart":false})",
       M::Capabilities{true, false, false, false}},
      {"grant with an extra member", R"({"type":"grant","input":false,"foo":3,"clipboard":true,"audio":false,"files":true})",
       M::Grant{{false, true, false, true}}},
      {"call with its tag last", R"({"id":3,"sdp":"s","type":"call","answer":1,"call":"answer"})",
       M::Call{session::CallAnswer{3, "s"}}},
      {"call end with a stray sdp", R"({"type":"call","call":"end","id":1,"why":"unsupported","sdp":"x"})",
       M::Call{session::CallEnd{1, session::CallEndReason::Unsupported}}},
      {"a monitor far left", R"({"type":"monitors","list":[{"y":0,"x":-1920,"height":1,"width":2,"name":"n","id":0,"z":1}],"watching":[]})",
       M::Monitors{{{0, "n", 2, 1, -1920, 0}}, {}}},
      {"i32 extremes", R"({"type":"monitors","list":[{"id":0,"name":"","width":0,"height":0,"x":-2147483648,"y":2147483647}],"watching":[4294967295]})",
       M::Monitors{{{0, "", 0, 0, std::numeric_limits<std::int32_t>::min(), 2147483647}}, {4294967295u}}},
  };
  for (const ReadCase& c : cases) {
    auto got = parse_control_message(c.text);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

struct RejectCase {
  const char* what;
  std::string text;
  std::string message;  // the reader's reason, without the position
};

// Each fault must fail with the reader's exact reason, compared apart from its position, and the
// position must be known. Repeating type or a known member fails, while a repeated unknown member
// passes in the accepting test. Numbers must fit the field's type exactly, with no quotes,
// fractions or signs on unsigned fields.
TEST(ControlReading, RejectsEachFaultWithTheReadersText) {
  const std::vector<RejectCase> cases = {
      {"not an object", "[1]", "invalid type: sequence, expected internally tagged enum ControlMessage"},
      {"no type", R"({"sent":5})", "missing field `type`"},
      {"type twice", R"({"type":"ping","sent":1,"type":"ping"})", "duplicate field `type`"},
      {"type not a string", R"({"type":0,"sent":1})", "invalid type: integer `0`, expected variant identifier"},
      {"type in another case", R"({"type":"Ping","sent":5})",
       "unknown variant `Ping`, expected one of `ping`, `pong`, `grant`, `clipboard`, `monitors`, `watch`, "
       "`capabilities`, `sas`, `restart`, `restarting`, `open_view`, `view_offer`, `view_answer`, `owner`, "
       "`chat`, `call`, `end`"},
      {"missing member", R"({"type":"pong","sent":1,"replied":3})", "missing field `received`"},
      {"member twice", R"({"type":"view_offer","view":1,"sdp":"a","sdp":"b"})", "duplicate field `sdp`"},
      {"quoted number", R"({"type":"ping","sent":"5"})", R"(invalid type: string "5", expected u64)"},
      {"fraction", R"({"type":"ping","sent":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"negative u64", R"({"type":"ping","sent":-1})", "invalid value: integer `-1`, expected u64"},
      {"u32 out of range", R"({"type":"open_view","view":4294967296,"screen":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {"bool as a number", R"({"type":"owner","busy":1})", "invalid type: integer `1`, expected a boolean"},
      {"capabilities chat null", R"({"type":"capabilities","sas":true,"restart":true,"chat":null})",
       "invalid type: null, expected a boolean"},
      {"capabilities without sas", R"({"type":"capabilities","chat":true,"call":true,"restart":true})",
       "missing field `sas`"},
      {"grant without files", R"({"type":"grant","input":true,"clipboard":true,"audio":true})", "missing field `files`"},
      {"call without its tag", R"({"type":"call","id":1,"sdp":"s"})", "missing field `call`"},
      {"call of an unknown kind", R"({"type":"call","call":"Offer","id":1})",
       "unknown variant `Offer`, expected one of `offer`, `answer`, `media`, `end`"},
      {"a monitor without y", R"({"type":"monitors","list":[{"id":0,"name":"n","width":1,"height":1,"x":0}],"watching":[]})",
       "missing field `y`"},
      {"a monitor that is not an object", R"({"type":"monitors","list":[7],"watching":[]})",
       "invalid type: integer `7`, expected struct MonitorInfo"},
      {"i32 out of range", R"({"type":"monitors","list":[{"id":0,"name":"n","width":1,"height":1,"x":2147483648,"y":0}],"watching":[]})",
       "invalid value: integer `2147483648`, expected i32"},
      {"a list that is not an array", R"({"type":"watch","ids":{}})", "invalid type: map, expected a sequence"},
      {"a second value after the message", R"({"type":"end"} {"type":"end"})", "trailing characters"},
  };
  for (const RejectCase& c : cases) {
    auto got = parse_control_message(c.text);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
    EXPECT_TRUE(got.error().position().known()) << c.what;
  }
}

TEST(ControlReading, TypeValuesAreExactSnakeCase) {
  // view-offer differs from view_offer only in its separator and still counts as an unknown
  // variant.
  auto got = parse_control_message(R"({"type":"view-offer","view":1,"sdp":"s"})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), json::ErrorKind::UnknownVariant);
}

TEST(ControlReading, NestingIsLimitedTo128Levels) {
  // nested(d) puts d-1 arrays inside the outer object, so d is the total nesting depth: 127 levels
  // read, and 128 fail with RecursionLimit.
  auto nested = [](int depth) {
    return R"({"type":"end","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_control_message(nested(127)).has_value());
  auto deep = parse_control_message(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), json::ErrorKind::RecursionLimit);
}

// --- Over a channel ---

// A channel whose state query and send fail as told, for the paths the
// memory pair cannot fail on.
class FailingChannel final : public DataChannel {
 public:
  // When set, state() fails with it; otherwise the channel reports Open.
  std::optional<TransportError> state_error;
  // Every send returns this error. It must be set before any send is reached, because it is
  // dereferenced without a check.
  std::optional<TransportError> send_error;

  const std::string& label() const override { return label_; }
  Result<ChannelState, TransportError> state() const override {
    if (state_error) return fail(*state_error);
    return ChannelState::Open;
  }
  asio::awaitable<Result<void, TransportError>> send_text(std::string) override {
    co_return fail(*send_error);
  }
  asio::awaitable<Result<void, TransportError>> send_data(std::vector<std::uint8_t>) override {
    co_return fail(*send_error);
  }
  // Yields no event at once, as an ended stream does.
  asio::awaitable<std::optional<ChannelEvent>> next_event() override { co_return std::nullopt; }

 private:
  std::string label_ = "control";
};

class ControlChannelTest : public ::testing::Test {
 protected:
  // The host end is the one under test; the viewer end is opened, written or closed to drive it.
  void SetUp() override { std::tie(host_, viewer_) = make_memory_channel_pair(); }

  asio::awaitable<Result<void, TransportError>> send(ControlMessage message) {
    // Owns the message for as long as the send is under way.
    co_return co_await send_control(host_, message, clock_);
  }
  // Runs one recv_control on the host end to completion on ctx_.
  Result<std::optional<ControlMessage>, TransportError> receive() { return run(ctx_, recv_control(host_)); }

  asio::io_context ctx_;
  // Time moves only through advance, so the open wait's deadline is stepped by hand.
  runtime::ManualClock clock_;
  std::shared_ptr<MemoryChannel> host_;
  std::shared_ptr<MemoryChannel> viewer_;
};

TEST_F(ControlChannelTest, ReceivesTextAndBinaryMessagesAndSkipsOtherEvents) {
  viewer_->open();
  ASSERT_TRUE(run(ctx_, viewer_->send_text(R"({"type":"ping","sent":1})")).has_value());
  // The buffered-amount and fault events between the two messages are passed over, not returned as
  // errors.
  viewer_->notify_peer(BufferedAmountLow{});
  viewer_->notify_peer(ChannelFault{"transient"});
  // A binary message with a trailing CR LF is still read as JSON; the line end counts as white
  // space.
  const std::string binary = "{\"type\":\"chat\",\"text\":\"hi\"}\r\n";
  ASSERT_TRUE(viewer_->send_binary({binary.begin(), binary.end()}).has_value());

  EXPECT_EQ(receive().value(), std::optional<ControlMessage>(M::Ping{1}));
  EXPECT_EQ(receive().value(), std::optional<ControlMessage>(M::Chat{"hi"}));
}

TEST_F(ControlChannelTest, AMalformedMessageFailsAloneAndReadingGoesOn) {
  viewer_->open();
  // The trailing x makes the first message malformed; the second must still come through after it.
  ASSERT_TRUE(run(ctx_, viewer_->send_text(R"({"type":"end"}x)")).has_value());
  ASSERT_TRUE(run(ctx_, viewer_->send_text(R"({"type":"sas"})")).has_value());

  auto bad = receive();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), 706);
  // {"type":"end"} is 14 characters long, so the stray x sits at column 15.
  EXPECT_EQ(bad.error().text(), "malformed message: trailing characters at line 1 column 15");
  EXPECT_EQ(receive().value(), std::optional<ControlMessage>(M::Sas{}));
}

TEST_F(ControlChannelTest, AClosedChannelGivesNothingEveryTime) {
  viewer_->open();
  ASSERT_TRUE(run(ctx_, viewer_->send_text(R"({"type":"end"})")).has_value());
  // After the close, each further receive gives an empty optional rather than an error.
  viewer_->close();
  EXPECT_EQ(receive().value(), std::optional<ControlMessage>(M::End{}));
  EXPECT_EQ(receive().value(), std::optional<ControlMessage>());  // the close
  EXPECT_EQ(receive().value(), std::optional<ControlMessage>());  // the ended stream
}

TEST_F(ControlChannelTest, SendsOneTextMessageOnAnOpenChannel) {
  host_->open();
  // Opening the host end itself here lets the send go out at once; the viewer sees the opening
  // before the single text message.
  ASSERT_TRUE(run(ctx_, send(M::Grant{{true, true, false, false}})).has_value());
  EXPECT_EQ(run(ctx_, viewer_->next_event()), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(run(ctx_, viewer_->next_event()),
            ChannelEvent(TextMessage{R"({"type":"grant","input":true,"clipboard":true,"audio":false,"files":false})"}));
}

TEST_F(ControlChannelTest, WaitsWhileConnectingAndSendsOnceOpen) {
  // Started before either end opens, the send parks on a single clock wait.
  runtime::testing::Watched<Result<void, TransportError>> sending(ctx_, send(M::Ping{3}));
  poll(ctx_);
  EXPECT_FALSE(sending.done());
  EXPECT_EQ(clock_.waiting(), 1u);

  // Opening the viewer end and advancing 20 ms is enough for the waiting send to see the channel
  // open and go out.
  viewer_->open();
  clock_.advance(20ms);
  poll(ctx_);
  ASSERT_TRUE(sending.done());
  EXPECT_TRUE(sending.value()->has_value());
  EXPECT_EQ(run(ctx_, viewer_->next_event()), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(run(ctx_, viewer_->next_event()), ChannelEvent(TextMessage{R"({"type":"ping","sent":3})"}));
}

TEST_F(ControlChannelTest, GivesUpOnAChannelThatNeverOpensAfter30Seconds) {
  runtime::testing::Watched<Result<void, TransportError>> sending(ctx_, send(M::Ping{3}));
  poll(ctx_);
  // At 29 seconds the send is still waiting on one clock waiter. One more second reaches the 30
  // second limit, and it fails with PeerDisconnected.
  clock_.advance(29s);
  poll(ctx_);
  EXPECT_FALSE(sending.done());
  EXPECT_EQ(clock_.waiting(), 1u);

  clock_.advance(1s);
  poll(ctx_);
  ASSERT_TRUE(sending.done());
  ASSERT_FALSE(sending.value()->has_value());
  EXPECT_EQ(sending.value()->error(), TransportError(TransportError::PeerDisconnected{"the channel was opening"}));
  EXPECT_EQ(sending.value()->error().text(), "the peer disconnected while the channel was opening");
}

TEST_F(ControlChannelTest, FailsAtOnceOnAClosingOrClosedChannel) {
  host_->open();
  // begin_close leaves the channel closing. The first round sends on it in that state, and the
  // second, after close, on a closed channel.
  host_->begin_close();
  for (int round = 0; round < 2; ++round) {
    auto sent = run(ctx_, send(M::End{}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().code(), 701);
    // Both rounds get code 701 with the same text as the opening timeout.
    EXPECT_EQ(sent.error().text(), "the peer disconnected while the channel was opening");
    host_->close();
  }
  // Neither failure waited on the clock.
  EXPECT_EQ(clock_.waiting(), 0u);
}

TEST_F(ControlChannelTest, AMessageWithoutJsonFormIsMalformedAndNotSent) {
  host_->open();
  // Writing fails before any send, with code 706, as for a malformed incoming message.
  auto sent = run(ctx_, send(M::Clipboard{"\xc3"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), 706);
  // Closing the viewer ends the stream, so the events show nothing was sent between the opening
  // and the closing.
  viewer_->close();
  EXPECT_EQ(run(ctx_, viewer_->next_event()), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(run(ctx_, viewer_->next_event()), ChannelEvent(ChannelClosed{}));
}

TEST(ControlChannelErrors, TheChannelsOwnErrorsPassUnchanged) {
  asio::io_context ctx;
  runtime::ManualClock clock;
  auto channel = std::make_shared<FailingChannel>();
  // send_control takes the handle, while the test keeps channel so it can change the errors
  // between calls.
  const DataChannelHandle handle = channel;
  const ControlMessage message = M::End{};

  // A failing state query ends the send with the channel's own error, unwrapped.
  channel->state_error = TransportError::Webrtc{"no such channel"};
  auto state_failed = run(ctx, send_control(handle, message, clock));
  ASSERT_FALSE(state_failed.has_value());
  EXPECT_EQ(state_failed.error(), TransportError(TransportError::Webrtc{"no such channel"}));

  channel->state_error.reset();
  // With the state reported Open, the send is reached and its error comes back as is.
  channel->send_error = TransportError::Webrtc{"send queue full"};
  auto send_failed = run(ctx, send_control(handle, message, clock));
  ASSERT_FALSE(send_failed.has_value());
  EXPECT_EQ(send_failed.error(), TransportError(TransportError::Webrtc{"send queue full"}));
}

// --- Pong times ---

TEST(PongTimes, MicrosecondsSinceTheStartSaturate) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  using std::chrono::steady_clock;
  using Nanos = std::chrono::time_point<steady_clock, nanoseconds>;
  using Hours = std::chrono::time_point<steady_clock, hours>;
  // A start at 5 s keeps start - 1s in range for the nanosecond clock.
  const Nanos start(5s);

  // A zero span is 0 microseconds.
  EXPECT_EQ(micros_between(start, start), 0u);
  // A later time that lies before the start clamps to 0 rather than wrapping.
  EXPECT_EQ(micros_between(start, start - 1s), 0u);
  // Fractions of a microsecond are dropped, so 999 ns gives 0 and 1500 ms plus 999 ns gives
  // 1,500,000.
  EXPECT_EQ(micros_between(start, start + 999ns), 0u);
  EXPECT_EQ(micros_between(start, start + 1500ms + 999ns), 1'500'000u);
  // The widest span of the nanosecond clock still fits.
  EXPECT_EQ(micros_between(Nanos::min(), Nanos::max()), kMaxU64 / 1000);
  // A coarser clock's span can overflow 64 bits of microseconds.
  EXPECT_EQ(micros_between(Hours(hours(0)), Hours(hours(5'124'095'576))), 18'446'744'073'600'000'000u);
  // 5,124,095,576 hours is 18,446,744,073,600,000,000 microseconds, just under the u64 maximum of
  // 18,446,744,073,709,551,615. One more hour adds 3,600,000,000 and overflows, so the result
  // saturates to the maximum.
  EXPECT_EQ(micros_between(Hours(hours(0)), Hours(hours(5'124'095'577))), kMaxU64);
  EXPECT_EQ(micros_between(Hours::min(), Hours::max()), kMaxU64);
}

TEST(PongTimes, APongCopiesSentAndReadsTheClockSinceTheEngineStarted) {
  runtime::ManualClock clock;
  // The engine start is taken before the clock moves, so 1500 ms later the reading is 1,500,000
  // microseconds.
  const auto engine_start = clock.now_mono();
  clock.advance(1500ms);
  EXPECT_EQ(engine_micros(clock, engine_start), 1'500'000u);
  // sent is copied unchanged, even at the u64 maximum, and received and replied both take the same
  // clock reading.
  EXPECT_EQ(answer_ping(M::Ping{kMaxU64}, clock, engine_start), (M::Pong{kMaxU64, 1'500'000, 1'500'000}));
}

}  // namespace
}  // namespace zelk::transport::webrtc
