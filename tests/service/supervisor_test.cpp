// The agent supervisor on a manual clock and a fake system.
#include "service/supervisor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "support/process.hpp"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// The manual clock, counting the waits the supervisor starts and their lengths,
// so that a test moves time only once the supervisor waits. Shared by the test
// and the supervisor's thread under `mutex_`.
class CountingClock final : public runtime::Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override { return clock_.now_wall(); }
  steady_clock::time_point now_mono() const override { return clock_.now_mono(); }
  // Records the wait's length, deadline minus the current manual time, before delegating, so a
  // test sees the interval the supervisor chose however far time has moved. With time at 200 ms
  // and a deadline of 300 ms it records 100 ms.
  runtime::Sleep sleep_until(steady_clock::time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(deadline - clock_.now_mono());
    }
    // The sleep happens outside the lock, so wait_number and waits can read the record while the
    // supervisor's thread is blocked here.
    return clock_.sleep_until(deadline);
  }

  // The length of wait number `n` (from 1) once the supervisor has started it.
  steady_clock::duration wait_number(std::size_t n) {
    // Polls until the supervisor's thread has recorded at least n waits, since that thread reaches
    // each wait on its own timing. The lock is taken on each check.
    const bool reached = test::eventually([&] {
      std::lock_guard lock(mutex_);
      return waits_.size() >= n;
    });
    if (!reached) {
      // On timeout it records a failure and returns a zero duration, so the caller's comparison
      // fails too instead of indexing past the end of waits_.
      ADD_FAILURE() << "the supervisor never started wait " << n;
      return {};
    }
    std::lock_guard lock(mutex_);
    return waits_[n - 1];
  }
  std::size_t waits() const {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }
  void advance(steady_clock::duration d) { clock_.advance(d); }

 private:
  runtime::ManualClock clock_;
  mutable std::mutex mutex_;
  // Lengths in the order the waits started. Entries are only added, so wait n stays at index n -
  // 1.
  std::vector<steady_clock::duration> waits_;
};

// Everything the fake system saw, in order ("launch 7 in 1", "terminate 7 with 1",
// "release 7", "send sas"). Shared by the test and the supervisor's thread.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<std::uint32_t> session = 1;
  // Launches still to fail. While it is positive, each launch fails and decrements it, so 2 makes
  // the first two launches fail and the third succeed.
  int failing_launches = 0;
  int sas_requests = 0;  // settings of the auto-reset event since its last test
  struct AgentState {
    std::uint32_t pid = 0;
    bool exited = false;
    std::uint32_t code = 0;
  };
  // One entry per successful launch, indexed like the FakeAgent that reads it. Tests set exited
  // and code here to make an agent end.
  std::vector<AgentState> agents;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands back the events so far and leaves the list empty, so each check sees only what happened
  // since the previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// A handle on one journal entry. Exit state is read under the journal's mutex, so a test can
// change it with set while the supervisor polls.
class FakeAgent final : public RunningAgent {
 public:
  FakeAgent(Journal& journal, std::size_t index) : journal_(journal), index_(index) {}
  // Destruction logs release, which shows in the event order when the supervisor drops its handle.
  ~FakeAgent() override { journal_.add("release " + std::to_string(pid())); }
  // Derived from the index in the same way as the pid that launch logs: index 2 gives 102.
  std::uint32_t pid() const override { return 100 + static_cast<std::uint32_t>(index_); }
  Result<bool, OsError> has_exited() override {
    std::lock_guard lock(journal_.mutex);
    return journal_.agents[index_].exited;
  }
  Result<std::uint32_t, OsError> exit_code() override {
    std::lock_guard lock(journal_.mutex);
    return journal_.agents[index_].code;
  }
  Result<void, OsError> terminate(std::uint32_t code) override {
    // The event is logged before the lock is taken because add locks the same std::mutex, which is
    // not recursive. The agent is then marked exited so later polls see it ended.
    journal_.add("terminate " + std::to_string(pid()) + " with " + std::to_string(code));
    std::lock_guard lock(journal_.mutex);
    journal_.agents[index_].exited = true;
    return {};
  }

 private:
  Journal& journal_;
  std::size_t index_;
};

class FakeSystem final : public SupervisorSystem {
 public:
  explicit FakeSystem(Journal& journal) : journal_(journal) {}
  Result<std::filesystem::path, OsError> executable_path() override { return "/opt/zelk/zelk-remote"; }
  std::optional<std::uint32_t> console_session() override {
    std::lock_guard lock(journal_.mutex);
    return journal_.session;
  }
  Result<std::unique_ptr<RunningAgent>, OsError> launch(const std::filesystem::path& exe,
                                                        std::uint32_t session) override {
    // The lock is held for the whole call, so events are pushed directly rather than through add,
    // which would lock the mutex a second time.
    std::lock_guard lock(journal_.mutex);
    EXPECT_EQ(exe, "/opt/zelk/zelk-remote");
    if (journal_.failing_launches > 0) {
      --journal_.failing_launches;
      journal_.events.push_back("launch failed in " + std::to_string(session));
      // No agent is recorded on failure, so the first success after failures still gets pid 100,
      // as in the retry test.
      return fail(OsError{5, "Access is denied."});
    }
    // The index is the count of agents so far, so the first launch gets pid 100 and the next 101.
    const auto index = journal_.agents.size();
    journal_.agents.push_back({static_cast<std::uint32_t>(100 + index)});
    journal_.events.push_back("launch " + std::to_string(100 + index) + " in " + std::to_string(session));
    return std::make_unique<FakeAgent>(journal_, index);
  }
  bool take_sas_request() override {
    std::lock_guard lock(journal_.mutex);
    // Returns whether any setting happened and resets the count, so two settings between calls
    // count as one request.
    return std::exchange(journal_.sas_requests, 0) > 0;
  }
  void send_sas() override { journal_.add("send sas"); }

 private:
  Journal& journal_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Stops a supervisor that is still running so its thread does not outlive the members it uses.
  // Stop's get leaves run_ invalid, so a test that already stopped is not stopped twice.
  ~SupervisorTest() override {
    if (run_.valid()) {
      stop();
    }
  }

  void start() {
    // std::launch::async gives the supervisor its own thread, so the test thread can wait for its
    // waits and move the clock while it runs.
    run_ = std::async(std::launch::async, [this] { return supervise_agent(signals_, system_, clock_); });
  }
  void stop() {
    (void)sender_.send(ServiceSignal::Stop);
    // The run must end within the hand-off allowance with no clock advance, and its result must be
    // success.
    ASSERT_EQ(run_.wait_for(test::allowing(test::kHandOff)), std::future_status::ready);
    EXPECT_TRUE(run_.get().has_value());
  }
  void set(auto&& change) {
    // Changes are made under the journal mutex because the supervisor's thread reads the same
    // fields.
    std::lock_guard lock(journal_.mutex);
    change(journal_);
  }

  using Events = std::vector<std::string>;

  Journal journal_;
  // Declared after journal_ because it holds a reference to it, and members are built in
  // declaration order.
  FakeSystem system_{journal_};
  CountingClock clock_;
  runtime::Sender<ServiceSignal> sender_;
  runtime::Receiver<ServiceSignal> signals_;
  std::future<Result<void, OsError>> run_;

  void SetUp() override {
    // The channel is made here and its ends are moved into the members, so start must follow SetUp
    // to give supervise_agent a live receiver.
    auto channel = runtime::unbounded_channel<ServiceSignal>();
    sender_ = std::move(channel.first);
    signals_ = std::move(channel.second);
  }
};

TEST_F(SupervisorTest, StartsTheAgentInTheConsoleSessionAndEndsItOnStop) {
  start();
  // The first wait begins only after the launch, and its 100 ms length is the polling interval.
  EXPECT_EQ(clock_.wait_number(1), 100ms);
  EXPECT_EQ(journal_.take(), (Events{"launch 100 in 1"}));
  // The agent is polled every 100 ms while it runs.
  clock_.advance(100ms);
  EXPECT_EQ(clock_.wait_number(2), 100ms);
  EXPECT_EQ(journal_.take(), Events{});
  stop();
  // Stop ends the agent with code 1 before its handle is dropped.
  EXPECT_EQ(journal_.take(), (Events{"terminate 100 with 1", "release 100"}));
}

TEST_F(SupervisorTest, RetriesAFailedLaunchAfterTwoSeconds) {
  set([](Journal& j) { j.failing_launches = 2; });
  start();
  // A failed launch is followed by a 2 s pause. Advancing 1999 ms leaves that pause open, so only
  // the first failure is logged.
  EXPECT_EQ(clock_.wait_number(1), 2s);
  clock_.advance(1999ms);
  EXPECT_EQ(journal_.take(), (Events{"launch failed in 1"}));
  // The last 1 ms reaches the deadline, so the second launch fails and another 2 s pause starts.
  clock_.advance(1ms);
  EXPECT_EQ(clock_.wait_number(2), 2s);
  // A session change ends the pause at once.
  set([](Journal& j) { j.session = 4; });
  (void)sender_.send(ServiceSignal::SessionChanged);
  // The launch goes to session 4 without waiting out the pause, and succeeds because no failures
  // remain.
  EXPECT_EQ(clock_.wait_number(3), 100ms);
  EXPECT_EQ(journal_.take(), (Events{"launch failed in 1", "launch 100 in 4"}));
}

TEST_F(SupervisorTest, RestartsAnAgentThatExitedAfterTwoSecondsWhateverItsCode) {
  start();
  clock_.wait_number(1);
  for (std::uint32_t code : {0u, 3u}) {
    const auto before = clock_.waits();
    set([&](Journal& j) { j.agents.back() = {j.agents.back().pid, true, code}; });
    // The next poll finds the exit and starts a 2 s pause, for code 0 as for 3.
    clock_.advance(100ms);
    EXPECT_EQ(clock_.wait_number(before + 1), 2s) << code;
    clock_.advance(2s);
    EXPECT_EQ(clock_.wait_number(before + 2), 100ms) << code;
  }
  // No terminate appears: an agent that exited on its own is only released, before the next
  // launch.
  EXPECT_EQ(journal_.take(), (Events{"launch 100 in 1", "release 100", "launch 101 in 1", "release 101",
                                     "launch 102 in 1"}));
}

TEST_F(SupervisorTest, FollowsTheConsoleToAnotherSessionWithoutPause) {
  start();
  clock_.wait_number(1);
  // Lock, unlock, a logon elsewhere: the console stays in session 1.
  (void)sender_.send(ServiceSignal::SessionChanged);
  // The console is still in session 1, so the agent keeps running and nothing new is logged.
  EXPECT_EQ(clock_.wait_number(2), 100ms);
  EXPECT_EQ(journal_.take(), (Events{"launch 100 in 1"}));

  set([](Journal& j) { j.session = 2; });
  (void)sender_.send(ServiceSignal::SessionChanged);
  EXPECT_EQ(clock_.wait_number(3), 100ms);
  // The old agent ends before the launch in session 2, and watching resumes at 100 ms with no 2 s
  // pause.
  EXPECT_EQ(journal_.take(), (Events{"terminate 100 with 1", "release 100", "launch 101 in 2"}));

  // The console left: the agent ends and the supervisor waits for a session.
  set([](Journal& j) { j.session = std::nullopt; });
  (void)sender_.send(ServiceSignal::SessionChanged);
  EXPECT_EQ(clock_.wait_number(4), 100ms);
  clock_.advance(100ms);
  // With no session the supervisor keeps checking every 100 ms and does not replace the agent it
  // ended.
  EXPECT_EQ(clock_.wait_number(5), 100ms);
  EXPECT_EQ(journal_.take(), (Events{"terminate 101 with 1", "release 101"}));
  set([](Journal& j) { j.session = 3; });
  clock_.advance(100ms);
  EXPECT_EQ(clock_.wait_number(6), 100ms);
  EXPECT_EQ(journal_.take(), (Events{"launch 102 in 3"}));
}

TEST_F(SupervisorTest, SendsOneSasPerRequestAndDropsOnesMadeBeforeTheAgent) {
  // Made while no agent ran: not served in the session the next agent gets.
  set([](Journal& j) { j.sas_requests = 1; });
  start();
  clock_.wait_number(1);
  clock_.advance(100ms);
  clock_.wait_number(2);
  EXPECT_EQ(journal_.take(), (Events{"launch 100 in 1"}));

  // Two settings within one turn of the watch are one request.
  set([](Journal& j) { j.sas_requests = 2; });
  // This poll clears the count of 2 with a single take_sas_request call.
  clock_.advance(100ms);
  clock_.wait_number(3);
  set([](Journal& j) { j.sas_requests = 1; });
  clock_.advance(100ms);
  clock_.wait_number(4);
  clock_.advance(100ms);
  clock_.wait_number(5);
  // Three polls give two sends: one for the two settings and one for the later single setting.
  EXPECT_EQ(journal_.take(), (Events{"send sas", "send sas"}));
}

// Where the supervisor is when the stop arrives, and what it leaves behind.
struct StopCase {
  const char* name;
  // Applied to the journal before start, to place the supervisor in the wait under test.
  void (*prepare)(Journal&);
  bool agent_exits;  // the running agent ends before the stop (pausing after an exit)
  std::vector<std::string> events;
  bool close_instead = false;  // the channel closes instead of carrying Stop
};

class SupervisorStopTest : public SupervisorTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SupervisorStopTest, EndsEveryWaitAtOnce) {
  const auto& param = GetParam();
  set(param.prepare);
  start();
  // Waits until the supervisor blocks in its first wait, so the stop reaches it there.
  clock_.wait_number(1);
  if (param.agent_exits) {
    set([](Journal& j) { j.agents.back().exited = true; });
    clock_.advance(100ms);
    // The exit has been seen and the supervisor is now in its 2 s pause.
    EXPECT_EQ(clock_.wait_number(2), 2s);
  }
  if (param.close_instead) {
    // Closing the sending end, with no Stop sent, must end the run in the same way.
    sender_.close();
  } else {
    (void)sender_.send(ServiceSignal::Stop);
  }
  // No clock advance: the run must end from the signal or the closing alone, within the hand-off
  // allowance.
  ASSERT_EQ(run_.wait_for(test::allowing(test::kHandOff)), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());
  EXPECT_EQ(journal_.take(), param.events);
}

// During the pause after an exit the supervisor still holds the exited agent, so the stop
// terminates it with code 1 and then releases it.
INSTANTIATE_TEST_SUITE_P(
    Waits, SupervisorStopTest,
    ::testing::Values(
        StopCase{"waiting_for_a_session", [](Journal& j) { j.session = std::nullopt; }, false, {}},
        StopCase{"pausing_after_a_failed_launch", [](Journal& j) { j.failing_launches = 1; }, false,
                 {"launch failed in 1"}},
        StopCase{"watching", [](Journal&) {}, false, {"launch 100 in 1", "terminate 100 with 1", "release 100"}},
        StopCase{"pausing_after_the_agent_exited", [](Journal&) {}, true,
                 {"launch 100 in 1", "terminate 100 with 1", "release 100"}},
        StopCase{"channel_closed_while_watching", [](Journal&) {}, false,
                 {"launch 100 in 1", "terminate 100 with 1", "release 100"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The other members record a failure if they are called, so the test shows that the path is asked
// for first and nothing is queried or launched.
TEST(SupervisorStart, WithoutItsExecutablePathFailsAndStartsNothing) {
  class NoPath final : public SupervisorSystem {
   public:
    Result<std::filesystem::path, OsError> executable_path() override { return fail(OsError{2, "gone"}); }
    std::optional<std::uint32_t> console_session() override {
      ADD_FAILURE();
      return 1;
    }
    Result<std::unique_ptr<RunningAgent>, OsError> launch(const std::filesystem::path&, std::uint32_t) override {
      ADD_FAILURE();
      return fail(OsError{});
    }
    bool take_sas_request() override { return false; }
    void send_sas() override {}
  } system;
  auto channel = runtime::unbounded_channel<ServiceSignal>();
  runtime::ManualClock clock;
  // Called on the test thread, since the call has to return before any wait; the manual clock is
  // never advanced.
  const auto result = supervise_agent(channel.second, system, clock);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 2);
}

}  // namespace
}  // namespace zelk::service
