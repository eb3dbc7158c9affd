#include "transport/data_channel.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/helpers.hpp"

namespace zelk::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::poll;
using runtime::testing::run;

class MemoryChannelTest : public ::testing::Test {
 protected:
  std::optional<ChannelEvent> next(MemoryChannel& end) { return run(ctx_, end.next_event()); }
  // An event already queued, read while another task still waits on `ctx_`
  // (which `next` would wait for).
  std::optional<ChannelEvent> queued(MemoryChannel& end) {
    runtime::testing::Watched<std::optional<ChannelEvent>> read(ctx_, end.next_event());
    poll(ctx_);
    EXPECT_TRUE(read.done());
    return read.value().value_or(std::nullopt);
  }

  asio::io_context ctx_;
  std::shared_ptr<MemoryChannel> host_;
  std::shared_ptr<MemoryChannel> viewer_;

  void SetUp() override { std::tie(host_, viewer_) = make_memory_channel_pair(); }
};

TEST_F(MemoryChannelTest, StartsConnectingAndOpensBothEnds) {
  EXPECT_EQ(host_->label(), "control");
  EXPECT_EQ(host_->state(), ChannelState::Connecting);
  EXPECT_FALSE(run(ctx_, host_->send_text("early")).has_value());

  viewer_->open();
  EXPECT_EQ(host_->state(), ChannelState::Open);
  EXPECT_EQ(viewer_->state(), ChannelState::Open);
  EXPECT_EQ(next(*host_), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(ChannelOpened{}));
}

TEST_F(MemoryChannelTest, CarriesMessagesBothWaysInOrder) {
  host_->open();
  ASSERT_TRUE(run(ctx_, host_->send_text("one")).has_value());
  ASSERT_TRUE(run(ctx_, host_->send_text("two")).has_value());
  ASSERT_TRUE(viewer_->send_binary({0x7b, 0x7d}).has_value());
  ASSERT_TRUE(run(ctx_, viewer_->send_text("back")).has_value());
  viewer_->notify_peer(BufferedAmountLow{});

  EXPECT_EQ(next(*viewer_), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(TextMessage{"one"}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(TextMessage{"two"}));
  EXPECT_EQ(next(*host_), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(next(*host_), ChannelEvent(BinaryMessage{{0x7b, 0x7d}}));
  EXPECT_EQ(next(*host_), ChannelEvent(TextMessage{"back"}));
  EXPECT_EQ(next(*host_), ChannelEvent(BufferedAmountLow{}));
}

TEST_F(MemoryChannelTest, CloseReachesBothEndsThenTheirEventsEnd) {
  host_->open();
  ASSERT_TRUE(run(ctx_, viewer_->send_text("last")).has_value());
  viewer_->close();
  viewer_->close();

  EXPECT_EQ(host_->state(), ChannelState::Closed);
  EXPECT_EQ(next(*host_), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(next(*host_), ChannelEvent(TextMessage{"last"}));
  EXPECT_EQ(next(*host_), ChannelEvent(ChannelClosed{}));
  EXPECT_EQ(next(*host_), std::nullopt);
  EXPECT_EQ(next(*host_), std::nullopt);

  auto sent = run(ctx_, host_->send_text("too late"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "the data channel is closed, not open");
  EXPECT_EQ(sent.error().code(), 700);
}

TEST_F(MemoryChannelTest, AClosingChannelRefusesSendsAndReportsNothingYet) {
  host_->open();
  host_->begin_close();
  EXPECT_EQ(viewer_->state(), ChannelState::Closing);
  EXPECT_FALSE(viewer_->send_binary({1}).has_value());
  host_->open();  // no way back
  EXPECT_EQ(viewer_->state(), ChannelState::Closing);
  EXPECT_EQ(next(*viewer_), ChannelEvent(ChannelOpened{}));

  runtime::testing::Watched<std::optional<ChannelEvent>> waiting(ctx_, viewer_->next_event());
  poll(ctx_);
  EXPECT_FALSE(waiting.done());
  host_->close();
  poll(ctx_);
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.value(), std::optional<ChannelEvent>(ChannelClosed{}));
}

TEST_F(MemoryChannelTest, DroppingOneEndClosesTheOther) {
  host_->open();
  viewer_.reset();
  EXPECT_EQ(host_->state(), ChannelState::Closed);
  EXPECT_EQ(next(*host_), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(next(*host_), ChannelEvent(ChannelClosed{}));
  EXPECT_EQ(next(*host_), std::nullopt);
}

TEST_F(MemoryChannelTest, ACancelledWaitLosesNoEvent) {
  using namespace asio::experimental::awaitable_operators;
  runtime::ManualClock clock;
  host_->open();
  EXPECT_EQ(next(*viewer_), ChannelEvent(ChannelOpened{}));

  runtime::testing::Watched<std::variant<std::optional<ChannelEvent>, std::monostate>> raced(
      ctx_, viewer_->next_event() || clock.sleep_for(1s));
  poll(ctx_);
  clock.advance(1s);
  poll(ctx_);
  ASSERT_TRUE(raced.done());
  EXPECT_EQ(raced.value()->index(), 1u);

  ASSERT_TRUE(run(ctx_, host_->send_text("after")).has_value());
  EXPECT_EQ(next(*viewer_), ChannelEvent(TextMessage{"after"}));
}

// A sender of data waits while the other end holds 1024 such messages unread
// (a stack's send buffer: 16 MiB of 16 KiB chunks), goes on once half of them
// are read (the low-water mark), and a waiting sender is released by a close
// and fails.
TEST_F(MemoryChannelTest, DataSendsWaitWhileTooMuchIsUnread) {
  host_->open();
  EXPECT_EQ(next(*viewer_), ChannelEvent(ChannelOpened{}));
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(run(ctx_, host_->send_data({std::uint8_t(i)})).has_value());
  // Text and the peer's own binary sends never wait.
  ASSERT_TRUE(run(ctx_, host_->send_text("text")).has_value());
  ASSERT_TRUE(host_->send_binary({9}).has_value());

  runtime::testing::Watched<Result<void, TransportError>> waiting(ctx_, host_->send_data({0xaa}));
  poll(ctx_);
  EXPECT_FALSE(waiting.done());
  for (int i = 0; i < 511; ++i) ASSERT_EQ(queued(*viewer_), ChannelEvent(BinaryMessage{{std::uint8_t(i)}}));
  poll(ctx_);
  EXPECT_FALSE(waiting.done());
  EXPECT_EQ(queued(*viewer_), ChannelEvent(BinaryMessage{{std::uint8_t(511)}}));
  poll(ctx_);
  ASSERT_TRUE(waiting.done());
  EXPECT_TRUE(waiting.value()->has_value());
  // Room again up to the limit: 511 more go at once, the next one waits.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(run(ctx_, host_->send_data({0xcc})).has_value());

  runtime::testing::Watched<Result<void, TransportError>> blocked(ctx_, host_->send_data({0xbb}));
  poll(ctx_);
  EXPECT_FALSE(blocked.done());
  viewer_->close();
  poll(ctx_);
  ASSERT_TRUE(blocked.done());
  ASSERT_FALSE(blocked.value()->has_value());
  EXPECT_EQ(blocked.value()->error().text(), "the data channel is closed, not open");
  // Everything sent before the close still arrives, in order.
  for (int i = 512; i < 1024; ++i) ASSERT_EQ(next(*viewer_), ChannelEvent(BinaryMessage{{std::uint8_t(i)}}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(TextMessage{"text"}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(BinaryMessage{{9}}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(BinaryMessage{{0xaa}}));
  for (int i = 0; i < 511; ++i) ASSERT_EQ(next(*viewer_), ChannelEvent(BinaryMessage{{0xcc}}));
  EXPECT_EQ(next(*viewer_), ChannelEvent(ChannelClosed{}));
}

TEST(TransportError, NumbersAndTexts) {
  struct Case {
    TransportError error;
    std::uint16_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TransportError::Webrtc{"sctp association lost"}, 700, "sctp association lost"},
      {TransportError::PeerDisconnected{"the channel was opening"}, 701,
       "the peer disconnected while the channel was opening"},
      {TransportError::AnswerBeforeOffer{}, 702, "the answer arrived before an offer was created"},
      {TransportError::NoVideoCodec{}, 703, "no video codec was negotiated"},
      {TransportError::NoCaptureStamp{}, 704, "the frame carries no capture stamp"},
      {TransportError::Certificate{"key generation failed"}, 705, "could not create a certificate: key generation failed"},
      {TransportError::Malformed{json::Error::missing_field("type", json::Position{1, 14})}, 706,
       "malformed message: missing field `type` at line 1 column 14"},
      {TransportError::Malformed{json::Error::missing_field("type")}, 706, "malformed message: missing field `type`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(describe_error(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace zelk::transport::webrtc
