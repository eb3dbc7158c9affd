// The engine's start: what each data folder gives, what stops the start, and
// the two messages that always come first.
#include "engine/engine.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/harness.hpp"

namespace zelk::session {
namespace {

using testing::Harness;

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

// The start rules, one data folder a row: what the engine holds and sends
// before its loop runs.
TEST(EngineStart, EachDataFolderStartsAsItsFilesSay) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string tail;
    Settings settings;
    bool crashes_sent;
  };
  const std::string line = R"({"atMs":1,"prev":"","kind":"pinned","peer":"1"})";
  // Each row's `settings` shows what a start reads from settings.json. A file with only
  // `lockOnEnd:true` gives `{true, false}`, so the member left out becomes false. Only the row
  // that turns `reportCrashes` on expects a CrashesSent message.
  const Case cases[] = {
      {"none of the five files", [](const auto&) {}, "", {}, false},
      {"only empty journal lines", [](const auto& d) { write(d / "sessions.log", "\n\r\n\n"); }, "", {}, false},
      {"a journal line ending in CR LF",
       [&](const auto& d) { write(d / "sessions.log", line + "\r\n"); }, sha256_hex(line), {}, false},
      {"a journal line cut after its CR",
       [&](const auto& d) { write(d / "sessions.log", line + "\r"); }, sha256_hex(line), {}, false},
      {"a corrupt unattended record", [](const auto& d) { write(d / "unattended.bin", "not sealed"); }, "", {}, false},
      {"settings with one member",
       [](const auto& d) { write(d / "settings.json", R"({"lockOnEnd":true})"); }, "", {true, false}, false},
      {"crash reports on",
       [](const auto& d) { write(d / "settings.json", R"({"lockOnEnd":false,"reportCrashes":true})"); }, "",
       {false, true}, true},
  };
  // Each row uses its own Harness, so the folders, engines and message queues of different rows
  // never meet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    c.make(h.data_dir());
    auto engine = h.start();
    ASSERT_TRUE(engine) << engine.error().text();
    // The tail is the SHA-256 hex of the journal's last line with its CR and LF removed, and it is
    // empty when the journal has no non-empty line; for example, `line + "\r"` and `line + "\r\n"`
    // both give `sha256_hex(line)`.
    EXPECT_EQ(engine->journal.tail(), c.tail);
    EXPECT_EQ(engine->settings, c.settings);
    EXPECT_FALSE(engine->unattended);
    EXPECT_TRUE(engine->pins.pins.empty());
    EXPECT_TRUE(engine->presence == (Presence{std::nullopt, false, std::nullopt}));
    // identity.bin is written during start even in the row that begins with no files.
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "identity.bin"));

    // Unattended then Pins, whatever else follows.
    auto first = h.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<UnattendedStatus>(first->value), (UnattendedStatus{false, false, std::nullopt}));
    auto second = h.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<Pins>(second->value), Pins{});

    h.blocking().join();  // a crash sender, when started, has ended
    // A zero timeout takes only a message that is already queued. The third message is therefore
    // present exactly when the crash sender ran and reported.
    auto third = h.next(std::chrono::milliseconds(0));
    EXPECT_EQ(third && std::holds_alternative<Outgoing::CrashesSent>(third->value), c.crashes_sent);
  }
}

TEST(EngineStart, KeepsTheKeyPinsAndRecordItFinds) {
  Harness h;
  write(h.data_dir() / "pins.json", R"({"222":"bb","111":"aa"})");
  std::string key_hex;
  {
    // The first engine lives only inside this block, so it is gone before the second start reads
    // the same folder.
    auto engine = h.start(/*service=*/true);
    ASSERT_TRUE(engine) << engine.error().text();
    key_hex = engine->device_key->public_key_hex();
    auto record = unattended::register_password(SecretBuffer(std::string_view("long enough")), true);
    ASSERT_TRUE(record);
    ASSERT_TRUE(unattended::save_record(engine->unattended_path(), *record, true));
  }
  // The second start must reopen the sealed identity and the saved record. The matching key hex
  // shows the identity was read back rather than made anew.
  auto engine = h.start(/*service=*/true);
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ(engine->device_key->public_key_hex(), key_hex);
  auto status = h.next();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<UnattendedStatus>(status->value), (UnattendedStatus{true, true, std::nullopt}));
  auto pins = h.next();
  ASSERT_TRUE(pins);
  // The ids come out as 111 then 222, not in the order pins.json lists them.
  EXPECT_EQ(std::get<Pins>(pins->value).ids, (std::vector<std::string>{"111", "222"}));
}

// What stops the start names the file to mend, and a FIFO in a store's place
// is refused at once instead of holding the start for ever.
TEST(EngineStart, AStoreThatStopsTheStartIsNamed) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(const std::filesystem::path&)> make;
    const char* error;
  };
  // Returns a maker that writes the given content at whatever path the row names.
  const auto text = [](std::string content) {
    return [content](const std::filesystem::path& p) { write(p, content); };
  };
  const auto fifo = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    // A FIFO stands where the store should be. Start must refuse it as a non-regular file instead
    // of blocking on the open or the read.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  // The too-large row writes 65 × 1024 spaces plus "{}", which is 66,562 bytes, above the
  // 65,536-byte limit.
  const Case cases[] = {
      {"settings not JSON", "settings.json", text("x"),
       "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"settings too large", "settings.json", text(std::string(65 * 1024, ' ') + "{}"),
       "larger than 65536 bytes, the most this file may hold (os error 27)"},
      {"settings a FIFO", "settings.json", fifo, "not a regular file (os error 22)"},
      {"journal a FIFO", "sessions.log", fifo, "not a regular file (os error 22)"},
      {"pins not a map of texts", "pins.json", text(R"({"1":2})"), nullptr},
      {"identity not sealed", "identity.bin", text("garbage"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    c.make(h.data_dir() / c.file);
    auto engine = h.start();
    ASSERT_FALSE(engine);
    // Every start error is the full path of the failing file, then ": ", then the detail.
    const std::string prefix = (h.data_dir() / c.file).string() + ": ";
    if (c.error != nullptr) {
      EXPECT_EQ(engine.error().text(), prefix + c.error);
    } else {
      // Rows with no fixed detail check only that the message names the file.
      EXPECT_TRUE(engine.error().text().starts_with(prefix)) << engine.error().text();
    }
  }
}

// The agent's engine seals its stores for the machine when its account may
// (on Linux: the owner of the machine's key); an agent a user started for
// themselves seals for that user, as the desktop does, and still starts.
TEST(EngineStart, AnAgentSealsForTheMachineOnlyWhenItsAccountMay) {
  struct Case {
    const char* what;
    bool service;
    bool owns_machine_key;
    std::uint8_t scope;  // the blob's scope byte: 0 user, 1 machine
  };
  const Case cases[] = {
      {"the desktop's engine", false, true, 0},
      {"the agent of the machine's account", true, true, 1},
      {"an agent of another account", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    test::TempDir keys;
    // Adding one to the effective uid makes the machine key belong to an account other than the
    // one running the test.
    const uid_t machine_owner = c.owns_machine_key ? ::geteuid() : ::geteuid() + 1;
    seal::set_key_places_for_tests(seal::KeyPlaces{.user_key = keys.path() / "user.key",
                                                   .machine_key = keys.path() / "machine.key",
                                                   .machine_owner = machine_owner});
    std::string key_hex;
    {
      auto engine = h.start(c.service);
      ASSERT_TRUE(engine) << engine.error().text();
      key_hex = engine->device_key->public_key_hex();
      auto record = unattended::register_password(SecretBuffer(std::string_view("long enough")), true);
      ASSERT_TRUE(record);
      // The pending number is set to 7, the same number the Registered value carries, before the
      // registration is applied.
      engine->registering = 7;
      apply_registration(*engine, Registered{7, std::move(*record)});
      ASSERT_TRUE(engine->unattended);
    }
    for (const char* store : {"identity.bin", "unattended.bin"}) {
      const std::string blob = test::read_file(h.data_dir() / store);
      // The blob must be longer than two bytes so that byte 1, the scope byte, can be read.
      ASSERT_GT(blob.size(), 2u) << store;
      EXPECT_EQ(static_cast<std::uint8_t>(blob[1]), c.scope) << store;
    }
    // machine.key is created only in the case that seals for the machine.
    EXPECT_EQ(std::filesystem::exists(keys.path() / "machine.key"), c.scope == 1);
    // The next start opens both again.
    auto again = h.start(c.service);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->device_key->public_key_hex(), key_hex);
    EXPECT_TRUE(again->unattended);
  }
}

TEST(EngineStart, ADamagedJournalDoesNotStopTheStart) {
  Harness h;
  // The line holds a byte, 0xFF, that is not valid UTF-8 and is not valid JSON. The start still
  // succeeds, and the tail is the hash of that line without its LF.
  write(h.data_dir() / "sessions.log", "{\"atMs\":1,\xff broken\n");
  auto engine = h.start();
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ(engine->journal.tail(), sha256_hex("{\"atMs\":1,\xff broken"));
}

}  // namespace
}  // namespace zelk::session
