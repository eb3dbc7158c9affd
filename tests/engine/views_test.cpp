// The view table's rules: answers go once to a known view, a view opened
// again under its id replaces the old one, and only views that are still open
// count against the cap.
#include "engine/views.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace zelk::session {
namespace {

namespace asio = boost::asio;

// What a stand-in view task saw of its answer slot.
struct Seen {
  bool waiting = false;
  std::optional<std::optional<std::string>> answer;  // outer: the slot gave something
  bool unwound = false;                               // aborted while it waited
};

// A view task that waits for its answer and ends once it has one (or none).
asio::awaitable<void> stand_in_view(runtime::OneshotReceiver<std::string> slot, std::shared_ptr<Seen> seen) {
  struct Unwind {
    Seen& seen;
    bool done = false;
    ~Unwind() { seen.unwound = !done; }
  } unwind{*seen};
  seen->waiting = true;
  seen->answer = co_await slot.recv();
  unwind.done = true;
}

struct Fixture {
  asio::io_context context;
  ViewTable table;

  ~Fixture() {
    for (auto& [view, entry] : table) entry.task.abort();
    settle();
  }

  std::shared_ptr<Seen> open(std::uint32_t view) {
    auto [tx, rx] = runtime::oneshot<std::string>();
    auto seen = std::make_shared<Seen>();
    insert_view(table, view,
                ViewEntry{spawn_abortable(context.get_executor(), stand_in_view(std::move(rx), seen)), std::move(tx)});
    settle();
    return seen;
  }
  void settle() {
    context.restart();
    context.poll();
  }
};

TEST(ViewTable, AnAnswerGoesOnceToAViewThatWaitsForIt) {
  Fixture f;
  auto seen = f.open(7);
  ASSERT_TRUE(seen->waiting);
  EXPECT_FALSE(deliver_to_view(f.table, 8, "never opened")) << "a view id that was never opened";
  EXPECT_TRUE(deliver_to_view(f.table, 7, "answer"));
  EXPECT_FALSE(deliver_to_view(f.table, 7, "a second answer")) << "the view already got its answer";
  f.settle();
  ASSERT_TRUE(seen->answer.has_value());
  EXPECT_EQ(*seen->answer, std::optional<std::string>("answer"));
}

TEST(ViewTable, AViewOpenedAgainUnderItsIdReplacesTheOldOne) {
  Fixture f;
  auto first = f.open(1);
  auto second = f.open(1);
  EXPECT_TRUE(first->unwound) << "the first view's task is aborted";
  EXPECT_FALSE(first->answer.has_value());
  EXPECT_EQ(open_view_count(f.table), 1u);
  EXPECT_TRUE(deliver_to_view(f.table, 1, "answer"));
  f.settle();
  EXPECT_EQ(second->answer, std::optional<std::optional<std::string>>(std::string("answer")));
}

TEST(ViewTable, OnlyOpenViewsCountAgainstTheCap) {
  Fixture f;
  constexpr std::size_t kMonitors = 2;
  f.open(1);
  f.open(2);
  EXPECT_FALSE(view_has_room(f.table, 3, kMonitors)) << "two views open on two monitors";
  EXPECT_TRUE(view_has_room(f.table, 2, kMonitors)) << "a view opened again replaces its old self";
  // View 1 gets its answer and its stand-in task ends: its entry stays.
  ASSERT_TRUE(deliver_to_view(f.table, 1, "answer"));
  f.settle();
  EXPECT_EQ(open_view_count(f.table), 1u);
  EXPECT_TRUE(view_has_room(f.table, 3, kMonitors)) << "an ended view leaves its place";
  EXPECT_FALSE(view_has_room(f.table, 3, 0));
}

}  // namespace
}  // namespace zelk::session
