/*
 * Tests the cursor channel messages: the exact JSON written for pointer positions and cursor
 * shapes, and sending one over a memory channel pair. A shape's pixels travel as one hex string
 * under bgra, two lowercase digits per byte in stored order, so eight digits a pixel. The send
 * test checks both the failure on an unopened channel and the single text message sent once it is
 * open.
 */
#include "transport/cursor.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/helpers.hpp"

namespace zelk::transport::webrtc {
namespace {

using runtime::testing::run;

TEST(CursorMessageText, ExactTexts) {
  // The single pixel's four bytes are written as 1020ff80, in the same order.
  CursorShape one_pixel{.pixels = {0x10, 0x20, 0xff, 0x80}, .width = 1, .height = 1, .hotspot_x = 0, .hotspot_y = 0};
  // Zero size with no pixels still writes its hotspot and an empty bgra string.
  CursorShape empty{.pixels = {}, .width = 0, .height = 0, .hotspot_x = 3, .hotspot_y = 4};
  struct Case {
    std::string name;
    CursorMessage message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a shown pointer left of the screen", CursorPosition{.x = -3, .y = 17, .visible = true, .screen = 1},
       R"({"type":"position","x":-3,"y":17,"visible":true,"screen":1})"},
      {"a hidden pointer keeps its coordinates", CursorPosition{.x = 0, .y = 0, .visible = false, .screen = 0},
       R"({"type":"position","x":0,"y":0,"visible":false,"screen":0})"},
      {"the extremes of the number types",
       CursorPosition{.x = INT32_MIN, .y = INT32_MAX, .visible = true, .screen = UINT32_MAX},
       R"({"type":"position","x":-2147483648,"y":2147483647,"visible":true,"screen":4294967295})"},
      {"one pixel as lowercase hex", one_pixel,
       R"({"type":"shape","width":1,"height":1,"hotspot_x":0,"hotspot_y":0,"bgra":"1020ff80"})"},
      {"a shape without pixels", empty,
       R"({"type":"shape","width":0,"height":0,"hotspot_x":3,"hotspot_y":4,"bgra":""})"},
  };
  for (const Case& c : cases) {
    const auto text = cursor_message_text(c.message);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(CursorMessageText, FullShapeHasEightDigitsAPixel) {
  // 32 by 32 pixels of 4 bytes each is 4096 bytes, so 8192 hex digits.
  CursorShape shape{.pixels = std::vector<std::uint8_t>(32 * 32 * 4), .width = 32, .height = 32, .hotspot_x = 16,
                    .hotspot_y = 31};
  // Byte i holds i mod 256, so the digits start 00 01 02 and so on, and the last four bytes, 4092
  // to 4095, end in fcfdfeff.
  for (std::size_t i = 0; i < shape.pixels.size(); ++i) shape.pixels[i] = static_cast<std::uint8_t>(i);
  const auto text = cursor_message_text(shape);
  ASSERT_TRUE(text.has_value());
  const std::string head = R"({"type":"shape","width":32,"height":32,"hotspot_x":16,"hotspot_y":31,"bgra":")";
  ASSERT_EQ(text->substr(0, head.size()), head);
  // Everything between the head and the closing quote and brace.
  const std::string digits = text->substr(head.size(), text->size() - head.size() - 2);
  EXPECT_EQ(digits.size(), 8192u);
  EXPECT_EQ(digits.substr(0, 16), "0001020304050607");
  EXPECT_EQ(digits.substr(8192 - 8), "fcfdfeff");
  EXPECT_EQ(text->substr(text->size() - 2), "\"}");
}

TEST(SendCursor, SendsOneTextMessageOrTheChannelsError) {
  boost::asio::io_context ctx;
  // The pair is labelled cursor; host is the sending end and viewer reads what arrives.
  auto [host, viewer] = make_memory_channel_pair("cursor");
  const CursorMessage position = CursorPosition{.x = 5, .y = 6, .visible = true, .screen = 0};

  // Before the open, send_cursor fails with code 700 rather than waiting for the channel to open.
  const auto early = run(ctx, send_cursor(*host, position));
  ASSERT_FALSE(early.has_value()) << "the channel is not open yet";
  EXPECT_EQ(early.error().code(), 700);

  host->open();
  ASSERT_TRUE(run(ctx, send_cursor(*host, position)).has_value());
  EXPECT_EQ(run(ctx, viewer->next_event()), ChannelEvent(ChannelOpened{}));
  EXPECT_EQ(run(ctx, viewer->next_event()),
            ChannelEvent(TextMessage{R"({"type":"position","x":5,"y":6,"visible":true,"screen":0})"}));
}

}  // namespace
}  // namespace zelk::transport::webrtc
