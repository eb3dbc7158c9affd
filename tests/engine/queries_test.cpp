// The engine's answers to queries, its settings, its journal and the set-up
// of unattended access.
#include <sys/stat.h>

#include <latch>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/harness.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::kPeer;

SecretBuffer password(std::string_view text) { return SecretBuffer(text); }

TEST(EngineQueries, EachQueryAnswersFromTheEnginesState) {
  Harness h;
  h.run();
  auto online = h.next_of<Presence>();
  ASSERT_TRUE(online);
  EXPECT_EQ(std::get<Presence>(h.ask(query::Presence{}).value), *online);
  EXPECT_EQ(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase, Phase{Phase::Idle{}});
  EXPECT_EQ(std::get<UnattendedStatus>(h.ask(query::Unattended{}).value), (UnattendedStatus{}));
  const auto identity = std::get<AgentIdentity>(h.ask(query::Identity{}).value);
  EXPECT_EQ(identity.device_key.size(), 64u);
  EXPECT_EQ(identity.data_dir, h.data_dir().string());
  EXPECT_EQ(identity.log_file, (h.data_dir() / "zelk-remote.log").string());
  EXPECT_EQ(std::get<Pins>(h.ask(query::Pins{}).value), Pins{});
  EXPECT_EQ(std::get<Reading>(h.ask(query::Journal{10}).value), Reading{});
  EXPECT_EQ(std::get<Settings>(h.ask(query::Settings{}).value), Settings{});
}

// Root is the service's account on Linux only for the engine the agent hosts:
// the desktop's own engine, run by root, is no installed service.
TEST(EngineQueries, IdentityNamesTheServiceOnlyForTheAgentsEngineRunByRoot) {
  for (const bool hosted_by_agent : {false, true}) {
    SCOPED_TRACE(hosted_by_agent ? "agent" : "desktop");
    Harness h;
    h.run([&](Engine& e) { e.service = hosted_by_agent; });
    const auto identity = std::get<AgentIdentity>(h.ask(query::Identity{}).value);
    EXPECT_EQ(identity.service, hosted_by_agent && ::geteuid() == 0);
  }
}

TEST(EngineQueries, AnIncomingSnapshotCountsDownToZero) {
  Harness h;
  h.run([&](Engine& e) {
    state::Incoming incoming;
    incoming.peer = std::string(kPeer);
    incoming.attestation.fingerprint = "AB:CD:EF";
    incoming.host_fingerprint = "0123";
    incoming.deadline = h.clock().now_mono() + 58s;
    e.pins.pins.emplace(std::string(kPeer), std::string(64, '0'));
    e.state = std::move(incoming);
  });
  auto phase = std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase;
  auto incoming = std::get<Phase::Incoming>(phase.kind);
  EXPECT_EQ(incoming.peer, kPeer);
  EXPECT_EQ(incoming.trust, "pinned");
  EXPECT_EQ(incoming.seconds_left, 58u);
  EXPECT_FALSE(incoming.words[0].empty());
  h.pass(57'500ms);
  incoming = std::get<Phase::Incoming>(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase.kind);
  EXPECT_EQ(incoming.seconds_left, 0u);
  // A pin forgotten during the request shows at once.
  h.ask(query::ForgetPin{std::string(kPeer)});
  incoming = std::get<Phase::Incoming>(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase.kind);
  EXPECT_EQ(incoming.trust, "first");
}

TEST(EngineQueries, ForgetPinRewritesThePinsOnlyWhenItCan) {
  Harness h;
  std::filesystem::create_directories(h.data_dir());
  test::write_file(h.data_dir() / "pins.json", R"({"111":"aa","222":"bb"})");
  h.run();

  // Never pinned: no rewrite, but Pins, the journal line and Done.
  const auto before = std::filesystem::last_write_time(h.data_dir() / "pins.json");
  h.query(1, query::ForgetPin{"999"});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 2u) << testing::describe(seen);
  EXPECT_EQ(std::get<Pins>(seen[0].value).ids, (std::vector<std::string>{"111", "222"}));
  EXPECT_EQ(std::get<Outgoing::Reply>(seen[1].value).reply, Reply{Reply::Done{}});
  EXPECT_EQ(std::filesystem::last_write_time(h.data_dir() / "pins.json"), before);

  h.ask(query::ForgetPin{"111"});
  EXPECT_EQ(test::read_file(h.data_dir() / "pins.json"), "{\n  \"222\": \"bb\"\n}");

  // The file cannot be replaced: the pin stays, and no line says it went.
  std::filesystem::create_directories(h.data_dir() / "pins.json.tmp");
  test::write_file(h.data_dir() / "pins.json.tmp" / "x", "");
  h.query(2, query::ForgetPin{"222"});
  const auto kept = h.until_marker_but_presence();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(std::get<Pins>(kept[0].value).ids, (std::vector<std::string>{"222"}));
  EXPECT_EQ(std::get<Outgoing::Reply>(kept[1].value).reply, Reply{Reply::Done{}});
  EXPECT_EQ(std::get<Pins>(h.ask(query::Pins{}).value).ids, (std::vector<std::string>{"222"}));
  const auto reading = std::get<Reading>(h.ask(query::Journal{10}).value);
  ASSERT_EQ(reading.entries.size(), 2u);
  EXPECT_EQ(std::get<entry::PinForgotten>(reading.entries[0].entry.kind).peer, "111");
  EXPECT_EQ(std::get<entry::PinForgotten>(reading.entries[1].entry.kind).peer, "999");
  EXPECT_TRUE(reading.entries[0].intact);
}

TEST(EngineQueries, ANewerReportReplacesThePendingOne) {
  Harness h;
  // A slow broker: the second report comes while the first waits.
  h.broker().set_script(test::BrokerScript{.answer_delay = std::chrono::milliseconds(300)});
  h.run();
  ASSERT_TRUE(h.broker().wait_registrations(1));
  h.query(1, query::Report{"555", "spam"});
  EXPECT_TRUE(h.until_marker_but_presence().empty());
  h.query(2, query::Report{"666", "abuse"});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Outgoing::Reply>(seen[0].value),
            (Outgoing::Reply{1, Reply{Reply::Report{"replaced by a newer report"}}}));
  // The test broker takes every report: the second is answered with null.
  auto reply = h.next_of<Outgoing::Reply>();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Outgoing::Reply{2, Reply{Reply::Report{}}}));
  ASSERT_TRUE(h.broker().wait_received(2));
  EXPECT_EQ(std::get<signal::to_broker::Report>(h.broker_received()[1]),
            (signal::to_broker::Report{"666", "abuse"}));
}

// What the broker would refuse is refused to the asker at once, and nothing
// goes out: an ID over the bound, a report whose frame would be too large.
// A connect to an overlong ID, or whose request would be too large, ends at
// once with its reason, never announced as delivered.
TEST(EngineQueries, ReportsAndConnectsTheBrokerWouldRefuseAreRefusedAtOnce) {
  Harness h;
  h.run();
  ASSERT_TRUE(h.broker().wait_registrations(1));
  const std::string long_id(signal::kMaxDeviceIdBytes + 1, '5');
  EXPECT_EQ(std::get<Reply::Report>(h.ask(query::Report{long_id, "spam"}).value),
            Reply::Report{"that ID is too long"});
  const auto large = std::get<Reply::Report>(h.ask(query::Report{"555", std::string(2 << 20, 's')}).value);
  ASSERT_TRUE(large.refusal);
  EXPECT_TRUE(large.refusal->starts_with("the message is ")) << *large.refusal;

  h.command(command::Connect{long_id, std::string(64, 'A')});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Event>(seen[0].value), (Event{Event::Ended{"that ID is too long", std::nullopt}}));
  EXPECT_EQ(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase, Phase{Phase::Idle{}});

  h.command(command::Connect{"555", std::string(2 << 20, 'A')});
  const auto oversized = h.until_marker_but_presence();
  ASSERT_EQ(oversized.size(), 1u) << testing::describe(oversized);
  const auto* ended = std::get_if<Event::Ended>(&std::get<Event>(oversized[0].value).kind);
  ASSERT_TRUE(ended) << testing::describe(oversized);
  EXPECT_TRUE(ended->reason.starts_with("the message is ")) << ended->reason;
  EXPECT_TRUE(ended->reason.ends_with(" bytes, more than the 1048576 the server takes")) << ended->reason;
  EXPECT_EQ(std::get<Snapshot>(h.ask(query::Snapshot{}).value).phase, Phase{Phase::Idle{}});
  // Nothing was waiting for an answer: no "did not answer" comes later.
  h.pass(61s);
  EXPECT_TRUE(h.until_marker_but_presence().empty());
  EXPECT_TRUE(h.broker_received().empty());
}

TEST(EngineSettings, EachChangeIsWrittenAndAnnounced) {
  Harness h;  // no data folder yet
  h.run();
  std::filesystem::remove_all(h.data_dir());
  h.command(command::SetLockOnEnd{true});
  auto settings = h.next_of<Settings>();
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (Settings{true, false}));
  EXPECT_EQ(test::read_file(h.data_dir() / "settings.json"), "{\n  \"lockOnEnd\": true,\n  \"reportCrashes\": false\n}");

  // The file cannot be replaced: the new value holds in memory and is announced.
  std::filesystem::remove(h.data_dir() / "settings.json");
  std::filesystem::create_directories(h.data_dir() / "settings.json" / "held");
  h.command(command::SetReportCrashes{false});
  settings = h.next_of<Settings>();
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (Settings{true, false}));

  // Reports on: the sender starts, on every such command.
  h.command(command::SetReportCrashes{true});
  h.command(command::SetReportCrashes{true});
  EXPECT_TRUE(h.next_of<Outgoing::CrashesSent>());
  EXPECT_TRUE(h.next_of<Outgoing::CrashesSent>());
}

TEST(EngineJournal, ALineAppendedAfterABareCarriageReturnContinuesTheChain) {
  Harness h;
  std::filesystem::create_directories(h.data_dir());
  const std::string first = R"({"atMs":1,"prev":"","kind":"pinned","peer":"1"})";
  test::write_file(h.data_dir() / "sessions.log", first + "\r");
  h.run();
  h.command(command::ClearUnattended{});  // journals unattended_changed
  (void)h.until_marker();
  const auto reading = std::get<Reading>(h.ask(query::Journal{10}).value);
  EXPECT_EQ(reading.total, 2u);
  EXPECT_EQ(reading.breaks, 0u);
  ASSERT_EQ(reading.entries.size(), 2u);
  EXPECT_TRUE(reading.entries[0].intact);
  EXPECT_EQ(reading.entries[0].entry.prev, sha256_hex(first));
  EXPECT_EQ(std::get<Reading>(h.ask(query::Journal{0}).value).entries.size(), 0u);
}

TEST(EngineJournal, ALineAppendedAfterATornLineStartsALineOfItsOwn) {
  Harness h;
  std::filesystem::create_directories(h.data_dir());
  const std::string torn = R"({"atMs":1,"prev":"","kind":"pinned","peer":"1"})";
  test::write_file(h.data_dir() / "sessions.log", torn);
  h.run();
  h.command(command::ClearUnattended{});
  (void)h.until_marker();
  const auto reading = std::get<Reading>(h.ask(query::Journal{10}).value);
  EXPECT_EQ(reading.total, 2u);
  EXPECT_EQ(reading.breaks, 0u);
}

// --- Unattended access ---

TEST(EngineUnattended, APasswordIsSetSavedAndJournalled) {
  Harness h;
  h.run();
  h.command(command::SetUnattended{password("1234567"), false});
  auto status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (UnattendedStatus{false, false, "the password needs at least 8 characters"}));

  h.command(command::SetUnattended{password("ääääöööü"), true});  // eight letters, sixteen bytes
  status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (UnattendedStatus{true, true, std::nullopt}));
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "unattended.bin"));

  h.command(command::AskAnyway{false});
  status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (UnattendedStatus{true, false, std::nullopt}));

  h.command(command::ClearUnattended{});
  status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (UnattendedStatus{}));
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "unattended.bin"));

  // Without a record AskAnyway answers nothing; ClearUnattended still does.
  h.command(command::AskAnyway{true});
  EXPECT_TRUE(h.until_marker_but_presence().empty());
  h.command(command::ClearUnattended{});
  const auto seen = h.until_marker_but_presence();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<UnattendedStatus>(seen[0].value), (UnattendedStatus{}));

  const auto reading = std::get<Reading>(h.ask(query::Journal{10}).value);
  ASSERT_EQ(reading.entries.size(), 3u);
  EXPECT_FALSE(std::get<entry::UnattendedChanged>(reading.entries[0].entry.kind).enabled);
  EXPECT_FALSE(std::get<entry::UnattendedChanged>(reading.entries[1].entry.kind).enabled);
  EXPECT_TRUE(std::get<entry::UnattendedChanged>(reading.entries[2].entry.kind).enabled);
}

// The hash runs on the blocking pool: the engine answers meanwhile, and a
// set-up overtaken by a newer command is dropped when its hash comes back.
TEST(EngineUnattended, TheEngineAnswersWhileAPasswordHashesAndDropsAStaleOne) {
  Harness h;
  h.run();
  // Both pool threads held: the hash waits behind them.
  std::latch release(1);
  std::latch held(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(h.blocking(), [&] {
      held.count_down();
      release.wait();
    });
  }
  held.wait();
  h.command(command::SetUnattended{password("correct horse"), false});
  EXPECT_EQ(std::get<UnattendedStatus>(h.ask(query::Unattended{}).value), (UnattendedStatus{}));
  (void)h.ask(query::Presence{});
  h.command(command::ClearUnattended{});
  auto status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (UnattendedStatus{}));
  release.count_down();
  h.blocking().join();
  // The hash came back to a set-up that no longer counts. (The engine takes
  // ready inputs in random order: a few passes make sure it took the hash.)
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(h.until_marker_but_presence().empty());
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "unattended.bin"));
  EXPECT_EQ(std::get<UnattendedStatus>(h.ask(query::Unattended{}).value), (UnattendedStatus{}));
}

TEST(EngineUnattended, AFailedSaveKeepsThePreviousPassword) {
  Harness h;
  h.run();
  h.command(command::SetUnattended{password("first password"), false});
  auto status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status && status->enabled);
  const std::string saved = test::read_file(h.data_dir() / "unattended.bin");
  std::filesystem::create_directories(h.data_dir() / "unattended.tmp" / "held");
  h.command(command::SetUnattended{password("second password"), true});
  status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_FALSE(status->ask_anyway);
  EXPECT_TRUE(status->error);
  EXPECT_EQ(test::read_file(h.data_dir() / "unattended.bin"), saved);
  // AskAnyway answers with the store's error and keeps the flag in memory.
  h.command(command::AskAnyway{true});
  status = h.next_of<UnattendedStatus>();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ask_anyway);
  EXPECT_TRUE(status->error);
  EXPECT_TRUE(std::get<UnattendedStatus>(h.ask(query::Unattended{}).value).ask_anyway);
}

// An AskAnyway sent while a set-up's hash runs is the later choice: it is
// answered at once and holds for the record the hash makes.
TEST(EngineUnattended, AnAskAnywayDuringTheHashWinsAndIsAnswered) {
  for (const bool earlier_record : {false, true}) {
    SCOPED_TRACE(earlier_record);
    Harness h;
    h.run();
    if (earlier_record) {
      h.command(command::SetUnattended{password("first password"), false});
      auto first = h.next_of<UnattendedStatus>();
      ASSERT_TRUE(first && first->enabled);
    }
    std::latch release(1);
    std::latch held(2);
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(h.blocking(), [&] {
        held.count_down();
        release.wait();
      });
    }
    held.wait();
    h.command(command::SetUnattended{password("correct horse"), false});
    h.command(command::AskAnyway{true});
    auto answer = h.next_of<UnattendedStatus>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (UnattendedStatus{earlier_record, earlier_record, std::nullopt}));
    release.count_down();
    auto done = h.next_of<UnattendedStatus>();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (UnattendedStatus{true, true, std::nullopt}));
    EXPECT_EQ(std::get<UnattendedStatus>(h.ask(query::Unattended{}).value), (UnattendedStatus{true, true, std::nullopt}));
    h.blocking().join();
  }
}

}  // namespace
}  // namespace zelk::session
