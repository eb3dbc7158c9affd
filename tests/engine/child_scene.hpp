// Hosted scenes played in a child process of their own: the process log is
// the child's alone, so a scene can read the lines its engines log, and a
// scene whose engine stopped answering (and so cannot be torn down) ends the
// child at once instead of holding the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/hosted_scene.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace zelk::session::testing {

// What the engines log at WARN, as the process log's sink hands it over.
class WarnLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Whether one line holds every part.
  bool has(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view part) { return line.find(part) != std::string::npos; });
    });
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& l : lines_) text += l;
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Ends the child: the parent shows only what the child wrote to its
// standard error, so the failures so far and the log's lines go there.
[[noreturn]] inline void end_child(const WarnLines& lines) {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
  std::fputs(lines.all().c_str(), stderr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A scene that `play_in_child` plays: set up, `act` with the process log's
// lines, torn down.
class ChildScene : public HostedScene {
 public:
  void TestBody() override {}

  void play(const WarnLines& lines) {
    SetUp();
    if (!HasFatalFailure()) act(lines);
    TearDown();
  }

 protected:
  virtual void act(const WarnLines& lines) = 0;
};

// Plays a scene of type `Scene`, made from `args`, in a child of its own,
// with the process log (installed once a process) at `filter` and its lines
// given to the scene.
template <class Scene, class... Args>
void play_in_child(std::string_view filter, Args&&... args) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static WarnLines lines;
        log::install(std::make_shared<const log::Filter>(*log::Filter::parse(filter)),
                     [](std::string_view line) { lines.add(line); });
        {
          Scene scene(std::forward<Args>(args)...);
          scene.play(lines);
        }
        end_child(lines);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zelk::session::testing
