/*
 * Tests the writing side of session events. write_event must reproduce each shared sample byte for
 * byte. Tags follow the declared order of the sixteen kinds, and a failed write leaves the buffer
 * as it was. clone_event and clone_ice_servers must give deep copies that can be changed apart
 * from their source.
 */
#include "pipe/event.hpp"

#include <string>

#include <gtest/gtest.h>

#include "pipe/outgoing_samples.hpp"

namespace zelk::session {
namespace {

// Writes into a fresh string; finish must report success for the text to count.
std::string written(const Event& event) {
  std::string out;
  json::Writer w(out);
  write_event(event, w);
  EXPECT_TRUE(w.finish());
  return out;
}

TEST(SessionEvent, EveryKindIsWrittenByteForByte) {
  for (const auto& c : samples::event_cases()) {
    EXPECT_EQ(written(c.event), c.written) << c.name;
  }
}

TEST(SessionEvent, TagsAreTheSixteenKindsInOrder) {
  const Event ended{Event::Ended{}};
  // Ended is at index 15, the last of the sixteen kinds, so reordering the variant alternatives
  // fails here.
  EXPECT_EQ(ended.kind.index(), 15u);
  EXPECT_EQ(ended.tag(), "ended");
  EXPECT_EQ(Event{Event::CallIce{}}.tag(), "callIce");
  EXPECT_EQ(Event{Event::Requested{}}.tag(), "requested");
}

TEST(SessionEvent, ATextThatIsNotUtf8LeavesTheBufferAsItWas) {
  std::string out = "before|";
  json::Writer w(out);
  // The 0xFF byte is not valid UTF-8, so finish fails, and the writer must restore the buffer to
  // its earlier text instead of leaving part of the event behind.
  write_event(Event{ChatLine{true, "bad \xFF", 1}}, w);
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(out, "before|");
}

TEST(SessionEvent, CloneComparesEqualAndSharesNoStorage) {
  // Long texts, so that the copies cannot live inside the string objects.
  const std::string long_text(100, 'x');
  Event original{Event::Offer{long_text, long_text + "sdp",
                              {IceServerJson{{long_text + "url"}, long_text + "user", long_text + "pass"}},
                              true,
                              {long_text + "1", long_text + "2", long_text + "3", long_text + "4"},
                              "first"}};
  Event copy = clone_event(original);
  ASSERT_EQ(copy, original);

  auto& from = std::get<Event::Offer>(original.kind);
  auto& to = std::get<Event::Offer>(copy.kind);
  // Different data pointers show that each string and the server vector got storage of their own
  // rather than sharing the original's.
  EXPECT_NE(from.peer.data(), to.peer.data());
  EXPECT_NE(from.words[3].data(), to.words[3].data());
  EXPECT_NE(from.ice_servers.data(), to.ice_servers.data());
  EXPECT_NE(from.ice_servers[0].urls[0].data(), to.ice_servers[0].urls[0].data());

  // Changing the copy must leave the original untouched, after which the two compare unequal.
  to.ice_servers[0].credential = "changed";
  to.words[0] = "changed";
  to.ice_servers.push_back({});
  EXPECT_EQ(from.ice_servers.size(), 1u);
  EXPECT_EQ(from.ice_servers[0].credential, long_text + "pass");
  EXPECT_EQ(from.words[0], long_text + "1");
  EXPECT_NE(copy, original);
}

TEST(SessionEvent, CloneOfEveryKindComparesEqual) {
  for (const auto& c : samples::event_cases()) {
    EXPECT_EQ(clone_event(c.event), c.event) << c.name;
  }
  const std::vector<IceServerJson> servers = {{{"stun:a", "turn:b"}, "u", "c"}};
  auto copy = clone_ice_servers(servers);
  EXPECT_EQ(copy, servers);
  // Editing the copied server list must not reach the source.
  copy[0].urls[1] = "turn:c";
  EXPECT_EQ(servers[0].urls[1], "turn:b");
}

}  // namespace
}  // namespace zelk::session
