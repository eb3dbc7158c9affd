// The link replacement's attempts on a manual clock: how each way a
// replacement can end shows in the notes the engine gets, the connects tried
// and the time taken; answers that do not carry the viewer's certificate are
// refused.
#include "engine/replace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/offer.hpp"
#include "transport/test_certificates.hpp"

namespace zelk::session {
namespace {

namespace asio = boost::asio;
namespace webrtc = transport::webrtc;
using namespace std::chrono_literals;

// A scripted step either succeeds (Ok), returns an error (Fail), or first sleeps a day on the
// manual clock (Hang) and then returns an error.
enum class Step { Ok, Fail, Hang };
// What the engine side sends for one offer: nothing, an answer with the viewer's own fingerprint,
// one with the other fingerprint, or the other and then the own one, in that order.
enum class Answer { None, Own, Other, OtherThenOwn };

// A minimal SDP holding only the fingerprint line, which is the part find_replacement is given to
// check against the expected fingerprint.
std::string answer_sdp(std::string_view fingerprint) {
  return "v=0\r\na=fingerprint:" + webrtc::sdp_fingerprint_value(fingerprint) + "\r\n";
}

// Connection steps that do what the case says, call after call (the last
// entry repeats); a hanging step waits on the manual clock for a day.
class ScriptedSteps final : public LinkSteps {
 public:
  ScriptedSteps(runtime::Clock& clock, bool build_fails, std::vector<Step> offers, std::vector<Step> connects)
      : clock_(clock), build_fails_(build_fails), offers_(std::move(offers)), connects_(std::move(connects)) {}

  // The ICE servers are ignored; with build_fails the error is returned, and the table expects
  // this to end the replacement after its first attempt.
  asio::awaitable<Result<webrtc::PeerLink, webrtc::TransportError>> build(const std::vector<IceServerJson>&) override {
    if (build_fails_) co_return fail(webrtc::TransportError(webrtc::TransportError::Webrtc{"no TURN server"}));
    co_return webrtc::PeerLink{};
  }
  asio::awaitable<Result<std::string, webrtc::TransportError>> offer(webrtc::PeerLink&) override {
    // offers_made is post-incremented, so the first offer reads entry 0 of the script.
    const Step step = next(offers_, offers_made++);
    if (step == Step::Hang) co_await hang();
    if (step == Step::Ok) co_return std::string("offer");
    co_return fail(webrtc::TransportError(webrtc::TransportError::Webrtc{"no offer"}));
  }
  asio::awaitable<Result<void, webrtc::TransportError>> connect(webrtc::PeerLink&, std::string answer) override {
    // The answer is recorded before the step runs, so connected_with counts failed and hung
    // connects too, and its size minus one is this call's index.
    connected_with.push_back(std::move(answer));
    const Step step = next(connects_, connected_with.size() - 1);
    if (step == Step::Hang) co_await hang();
    if (step == Step::Ok) co_return Result<void, webrtc::TransportError>{};
    co_return fail(webrtc::TransportError(webrtc::TransportError::PeerDisconnected{"connecting"}));
  }

  std::size_t offers_made = 0;
  std::vector<std::string> connected_with;

 private:
  // An empty script means every call succeeds; past its end the last entry repeats, so {Fail, Ok}
  // gives Fail on call 0 and Ok on calls 1, 2 and later.
  static Step next(const std::vector<Step>& steps, std::size_t call) {
    return steps.empty() ? Step::Ok : steps[std::min(call, steps.size() - 1)];
  }
  // A day is far beyond the 120 s window, so a hung step ends only through the replacement's own
  // time limits.
  asio::awaitable<void> hang() { co_await clock_.sleep_for(24h); }

  runtime::Clock& clock_;
  bool build_fails_;
  std::vector<Step> offers_;
  std::vector<Step> connects_;
};

struct ReplaceCase {
  const char* name;
  bool credentials;
  std::vector<Answer> answers;  // per offer; the last repeats
  bool build_fails;
  std::vector<Step> offers;
  std::vector<Step> connects;
  // Expected:
  bool replaced;
  // RelayWanted notes counted by the engine side; in the table this equals the number of attempts,
  // e.g. one every 10 s over 120 s gives 12.
  int relay_wanted;
  std::size_t offers_sent;
  std::size_t connects_tried;
  std::chrono::seconds took;
};

TEST(LinkReplacement, AttemptsEndAsTheirStepsGo) {
  const auto own = std::string(webrtc::testing::kHostFingerprint);
  const auto other = std::string(webrtc::testing::kOtherFingerprint);
  const std::vector<ReplaceCase> cases = {
      {"the viewer's answer connects at once", true, {Answer::Own}, false, {}, {}, true, 1, 1, 1, 0s},
      {"an answer of another certificate is refused, the viewer's own then connects", true,
       {Answer::OtherThenOwn}, false, {}, {}, true, 1, 1, 1, 0s},
      {"a viewer that never answers: an attempt every 10 s until the window is over", true, {Answer::None},
       false, {}, {}, false, 12, 12, 0, 120s},
      {"answers of another certificate only: nothing is connected", true, {Answer::Other}, false, {}, {}, false,
       12, 12, 0, 120s},
      {"no relay credentials: no offer, an attempt every 10 s", false, {}, false, {}, {}, false, 12, 0, 0, 120s},
      {"a connection that cannot be built ends the replacement at once", true, {Answer::Own}, true, {}, {}, false,
       1, 0, 0, 0s},
      {"an offer not ready by the attempt's end: the next attempt", true, {Answer::Own}, false,
       {Step::Hang, Step::Ok}, {}, true, 2, 1, 1, 10s},
      {"a failed connect: the next attempt", true, {Answer::Own}, false, {}, {Step::Fail, Step::Ok}, true, 2, 2, 2,
       0s},
      {"connecting may use the rest of the window, and no more", true, {Answer::Own}, false, {}, {Step::Hang},
       false, 1, 1, 1, 120s},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    ScriptedSteps steps(clock, c.build_fails, c.offers, c.connects);
    auto [notes_tx, notes_rx] = runtime::bounded_channel<SessionNote>(4);
    auto [relay_tx, relay_rx] = runtime::bounded_channel<std::vector<IceServerJson>>(1);
    auto [answer_tx, answer_rx] = runtime::bounded_channel<std::string>(1);
    int relay_wanted = 0;
    std::size_t offers_sent = 0;
    std::optional<bool> replaced;
    const MonoTime start = clock.now_mono();
    MonoTime ended{};
    // Last, so that it goes first, with whatever still waits in it.
    asio::io_context context;

    // The engine's part: credentials for each RelayWanted, answers for each offer.
    asio::co_spawn(
        context,
        [&, notes = std::move(notes_rx), relay = std::move(relay_tx), answers = std::move(answer_tx)]() mutable
            -> asio::awaitable<void> {
          for (;;) {
            std::optional<SessionNote> note = co_await notes.recv();
            if (!note) co_return;
            if (std::holds_alternative<note::RelayWanted>(*note)) {
              ++relay_wanted;
              // try_send on the one-slot channel does not wait; without credentials nothing is
              // sent and the replacement keeps asking.
              if (c.credentials) (void)relay.try_send(std::vector<IceServerJson>{});
            } else if (std::holds_alternative<note::ReplacementOffer>(*note)) {
              // offers_sent is post-incremented, so the first offer uses answers[0], and later
              // offers repeat the last entry.
              const Answer a = c.answers[std::min(offers_sent++, c.answers.size() - 1)];
              if (a == Answer::Other || a == Answer::OtherThenOwn) {
                // The wrong answer goes first, so find_replacement has to refuse it and read the
                // next one; the check after the run requires every connect to have used the own
                // answer.
                std::string sdp = answer_sdp(other);
                (void)co_await answers.send(std::move(sdp));
              }
              if (a == Answer::Own || a == Answer::OtherThenOwn) {
                std::string sdp = answer_sdp(own);
                (void)co_await answers.send(std::move(sdp));
              }
            }
          }
        },
        asio::detached);

    asio::co_spawn(
        context,
        [&, notes = std::move(notes_tx)]() -> asio::awaitable<void> {
          // own is the fingerprint that an accepted answer must carry.
          auto link = co_await find_replacement(ReplacementPorts{clock, steps, notes, relay_rx, answer_rx, own});
          replaced = link.has_value();
          ended = clock.now_mono();
        },
        asio::detached);

    // A second of manual time whenever everything waits.
    for (int second = 0; second < 200 && !replaced; ++second) {
      // restart is needed because poll leaves the context stopped once it runs out of ready work,
      // and a stopped context would run nothing more.
      context.restart();
      // poll runs only ready handlers and never blocks; the 1 s advance then wakes sleeping steps,
      // and the 200 s bound leaves room beyond the 120 s window.
      context.poll();
      if (!replaced) clock.advance(1s);
    }
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, c.replaced);
    EXPECT_EQ(relay_wanted, c.relay_wanted);
    EXPECT_EQ(offers_sent, c.offers_sent);
    EXPECT_EQ(steps.connected_with.size(), c.connects_tried);
    for (const std::string& answer : steps.connected_with) EXPECT_EQ(answer, answer_sdp(own));
    // The duration is in manual time, so it is exact: a connect that hangs from second 0 ends at
    // 120 s, and an offer that hangs once ends at 10 s.
    EXPECT_EQ(ended - start, c.took);
  }
}

}  // namespace
}  // namespace zelk::session
