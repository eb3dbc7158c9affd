// Installing and removing the service against the stand-in manager, with the
// machine, user and program folders in a temporary folder.
#include "service/setup.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/key.hpp"
#include "json/parse.hpp"
#include "service.hpp"
#include "support/files.hpp"
#include "system/installing_user.hpp"
#include "system/scoped_env.hpp"
#include "system/service_manager.hpp"
#include "system/service_manager_linux.hpp"
#include "trust/unattended.hpp"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;
namespace sm = system::service_manager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::read_file;
using test::write_file;

// The lines install_service sends through hooks_.print_line. When the user's identity is moved,
// the kept-ID line comes before the installed line.
constexpr std::string_view kInstalledLine = "Zelk Remote Host installed and running";
constexpr std::string_view kKeptIdLine = "kept the ID this PC already had";

// Multiplies the ristretto255 base point by a scalar whose only nonzero byte is the lowest, so
// scalar_byte 7 gives 7 times the base. A distinct byte gives a distinct valid group element. A
// nonzero return, as for scalar 0, fails the test.
opaque::PublicKey point(std::uint8_t scalar_byte) {
  std::array<std::uint8_t, 32> scalar{};
  scalar[0] = scalar_byte;
  opaque::PublicKey p{};
  EXPECT_EQ(::crypto_scalarmult_ristretto255_base(p.data(), scalar.data()), 0);
  return p;
}

// A fully fixed record, so a copy saved, moved and loaded again can be checked with == against a
// fresh call. sodium_init comes first because point uses libsodium.
unattended::Unattended sample_record() {
  EXPECT_GE(::sodium_init(), 0);
  std::array<std::uint8_t, 64> seed{};
  seed.fill(3);
  std::array<std::uint8_t, 32> sk{};
  sk[0] = 7;
  std::array<std::uint8_t, 64> masking{};
  masking.fill(9);
  return unattended::Unattended{
      .setup = unattended::ServerSetup{.oprf_seed = SecretBuffer(seed),
                                       .keypair = unattended::KeyPair{.pk = point(7), .sk = SecretBuffer(sk)},
                                       .dummy_pk = point(5)},
      .registration = unattended::RegistrationUpload{.envelope = unattended::Envelope{.mode = unattended::EnvelopeMode::Internal},
                                                     .masking_key = SecretBuffer(masking),
                                                     .client_s_pk = point(11)},
      .ask_anyway = true,
  };
}

// Every seed byte equals fill, so tests that use different fills get keys with different public
// keys.
identity::DeviceKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, identity::kSeedBytes> seed{};
  seed.fill(fill);
  return identity::DeviceKey(seed);
}

// What snapshot keeps per entry. The defaulted == lets two whole snapshots be compared in one
// EXPECT_EQ.
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  uid_t owner = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// Every file and folder below `root` with its bytes, mode and owner.
std::map<std::string, FileState> snapshot(const fs::path& root) {
  std::map<std::string, FileState> out;
  // lstat records a link as itself and not its target. st_mode keeps the type bits too. Folders
  // get empty bytes, so for them only mode and owner count.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // Keys are paths relative to root, so snapshots of the same tree taken at different times line
    // up.
    out[fs::relative(entry.path(), root).string()] =
        FileState{entry.is_regular_file() ? read_file(entry.path()) : "", st.st_mode, st.st_uid};
  }
  return out;
}

class ServiceSetup : public ::testing::Test {
 protected:
  // Install sets owners and modes, so the whole fixture needs root. SUDO_UID and PKEXEC_UID are
  // cleared so the installing user is this process, unless a test sets one again, as
  // SudoUsersIdentityIsReadAsThatUser does.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service set-up needs root";
    env_.set("ProgramData", (tmp_ / "ProgramData").string());
    env_.set("LOCALAPPDATA", (tmp_ / "user").string());
    env_.unset("SUDO_UID");
    env_.unset("PKEXEC_UID");
    fs::create_directories(tmp_ / "build");
    // A fake executable with known bytes, so the installed copy can be checked against them.
    write_file(exe_, "the program's bytes");
    fs::create_directories(user_dir());
    hooks_.print_line = [this](std::string_view line) { printed_.emplace_back(line); };
    // The clock is simulated: sleep only advances now_ and counts the call. A wait of seconds
    // costs nothing, and its length and number of polls can be checked.
    hooks_.now = [this] { return now_; };
    hooks_.sleep = [this](std::chrono::milliseconds d) {
      now_ += d;
      ++sleeps_;
    };
    hooks_.executable = exe_;
    hooks_.program_dir = tmp_ / "Program Files" / "Zelk Remote";
  }
  void TearDown() override { sm::set_stand_in_for_tests(std::nullopt); }

  fs::path machine_dir() const { return tmp_ / "ProgramData" / "Zelk Remote"; }
  fs::path user_dir() const { return tmp_ / "user" / "dev.zelk.remote"; }
  fs::path installed_exe() const { return hooks_.program_dir / "zelk-remote"; }

  // The stand-in's record of the service; null when it is not installed.
  json::Value service_record() const {
    // No services.json means nothing was ever installed and gives a null value. Otherwise the
    // entry whose name is kServiceName is returned, or null when it has been deleted.
    auto text = read_file(machine_dir() / "services.json");
    if (text.empty()) return {};
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value());
    for (const auto& item : *parsed->find("services")->as_array()) {
      if (*item.find("name")->as_string() == kServiceName) return item;
    }
    return {};
  }
  // Renders one field as text so tests compare strings. Strings stay as they are, and booleans
  // become true or false. Anything else is read as unsigned, giving 0 when it is not one. Tests
  // use "(none)" to mean no such service is registered.
  std::string field(std::string_view key) const {
    const auto record = service_record();
    const auto* value = record.find(key);
    if (!value) return "(none)";
    if (const auto* s = value->as_string()) return *s;
    if (auto b = value->as_bool()) return *b ? "true" : "false";
    return std::to_string(value->as_unsigned().value_or(0));
  }

  // A service installed earlier by other means.
  void preinstall(const std::string& command_line, bool running) {
    // Creates the service straight through the manager with start type 3 and another display name.
    // Tests can then see which settings install keeps and which it rewrites.
    auto manager = sm::Manager::open(sm::kManagerConnect | sm::kManagerCreateService);
    ASSERT_TRUE(manager.has_value());
    auto service = manager->create_service({.name = std::string(kServiceName),
                                            .display_name = "An older name",
                                            .start_type = 3,
                                            .command_line = command_line},
                                           sm::kServiceStart);
    ASSERT_TRUE(service.has_value()) << service.error().text();
    if (running) {
      ASSERT_TRUE(service->start().has_value());
    }
  }

  // Declared first, so it is built before exe_ is derived from it. env_, declared after it, is
  // destroyed first, so the environment is restored before the folder goes.
  test::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path exe_ = tmp_ / "build" / "zelk-remote";
  SetupHooks hooks_;
  std::vector<std::string> printed_;
  // Starts at the clock's epoch; tests look only at differences from it.
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
};

// --- install -------------------------------------------------------------------

TEST_F(ServiceSetup, FreshInstallRegistersAProtectedCopyAndStartsIt) {
  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_THAT(printed_, ElementsAre(kInstalledLine));

  // The folder has a blank, so the path is quoted.
  EXPECT_EQ(field("commandLine"), "\"" + installed_exe().string() + "\" --service");
  EXPECT_EQ(field("displayName"), "Zelk Remote Host");
  // Numbers in the record come back as text through field, so they are compared as strings.
  EXPECT_EQ(field("serviceType"), "16");
  EXPECT_EQ(field("startType"), "2");
  EXPECT_EQ(field("errorControl"), "1");
  EXPECT_EQ(field("description"),
            "Keeps this PC reachable through Zelk Remote before anyone signs in and across sign-outs.");
  // The reset period is one day (86400 s). Three identical failure actions each wait 5000 ms.
  EXPECT_EQ(field("resetPeriodS"), "86400");
  auto parsed = json::parse(R"([{"type":1,"delayMs":5000},{"type":1,"delayMs":5000},{"type":1,"delayMs":5000}])");
  EXPECT_EQ(*service_record().find("failureActions"), *parsed);
  EXPECT_EQ(field("state"), std::to_string(sm::kStateRunning));

  // The installed copy is owned by root with mode 0755, as is its folder. The machine folder is
  // 0700, so only its owner reaches the stores in it.
  struct stat st {};
  ASSERT_EQ(::stat(installed_exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_file(installed_exe()), "the program's bytes");
  ASSERT_EQ(::stat(hooks_.program_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(machine_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Snapshots are taken after the first install. The second must leave bytes, modes and owners of
// both trees equal. It prints no kept-ID line, since the machine already has the identity.
TEST_F(ServiceSetup, SecondInstallChangesNothing) {
  write_file(user_dir() / "pins.json", R"({"123456789":"ab"})");
  ASSERT_TRUE(identity::save_device_key(user_dir() / "identity.bin", key_from(1), seal::Scope::User));
  ASSERT_TRUE(install_service(hooks_).has_value());
  // The pins and identity written above give the first install something to move, so an unwanted
  // second move would show in the snapshot.
  const auto machine = snapshot(tmp_ / "ProgramData");
  const auto program = snapshot(tmp_ / "Program Files");
  printed_.clear();

  auto again = install_service(hooks_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_THAT(printed_, ElementsAre(kInstalledLine));
  EXPECT_EQ(snapshot(tmp_ / "ProgramData"), machine);
  EXPECT_EQ(snapshot(tmp_ / "Program Files"), program);
}

struct ExistingCase {
  const char* what;
  // running: the service was started before install_service runs.
  bool elsewhere;  // registered with another executable
  bool running;
};

class ServiceSetupExisting : public ServiceSetup, public ::testing::WithParamInterface<ExistingCase> {};

// Whatever command line the earlier service had, install points it at the protected copy. It keeps
// the display name and start type 3, and adds the description and reset period.
TEST_P(ServiceSetupExisting, KeepsItsSettingsButRunsTheProtectedCopy) {
  const auto& c = GetParam();
  const std::string ours = service_command_line(installed_exe());
  preinstall(c.elsewhere ? "/home/someone/zelk-remote --service" : ours, c.running);

  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_THAT(printed_, ElementsAre(kInstalledLine));
  EXPECT_EQ(field("commandLine"), ours);
  EXPECT_EQ(field("displayName"), "An older name");
  EXPECT_EQ(field("startType"), "3");
  EXPECT_THAT(field("description"), HasSubstr("Keeps this PC reachable"));
  EXPECT_EQ(field("resetPeriodS"), "86400");
  // Started when it was stopped; a running one is left alone (a second start would fail).
  EXPECT_EQ(field("state"), std::to_string(sm::kStateRunning));
}

// All four combinations of same or other executable and stopped or running; test names come from
// what.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceSetupExisting,
                         ::testing::Values(ExistingCase{"same_stopped", false, false},
                                           ExistingCase{"same_running", false, true},
                                           ExistingCase{"elsewhere_stopped", true, false},
                                           ExistingCase{"elsewhere_running", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// With a non-admin caller, install and uninstall both fail with error 5. Install creates neither
// folder and prints nothing, so the check comes before any change on disk.
TEST_F(ServiceSetup, CallerWithoutAdministratorRightsChangesNothing) {
  sm::set_stand_in_for_tests(sm::StandInForTests{.caller_is_admin = false});
  auto installed = install_service(hooks_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "Access is denied. (os error 5)");
  EXPECT_FALSE(fs::exists(hooks_.program_dir));
  EXPECT_FALSE(fs::exists(machine_dir()));
  EXPECT_THAT(printed_, IsEmpty());

  auto removed = uninstall_service(hooks_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "Access is denied. (os error 5)");
}

// A machine folder owned by uid 65534 is refused, and install does not take it over: the owner is
// still 65534 afterwards.
TEST_F(ServiceSetup, MachineFolderOfAnotherAccountIsRefused) {
  fs::create_directories(machine_dir());
  ASSERT_EQ(::chown(machine_dir().c_str(), 65534, 65534), 0);
  write_file(machine_dir() / "pins.json", "{}");
  auto installed = install_service(hooks_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error().text(), HasSubstr("belongs to another account"));
  struct stat st {};
  ASSERT_EQ(::stat(machine_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

// --- migration -------------------------------------------------------------------

struct MigrationCase {
  const char* what;
  bool identity;
  bool record;
  bool pins;
};

class ServiceSetupMigration : public ServiceSetup, public ::testing::WithParamInterface<MigrationCase> {};

// Each case gives the user a different subset of the three stores. The kept-ID line appears only
// when an identity was moved. The user's folder must be unchanged afterwards, because stores are
// copied, not moved.
TEST_P(ServiceSetupMigration, CopiesWhatTheUserHasSealedForTheMachine) {
  const auto& c = GetParam();
  const auto user_key = key_from(4);
  if (c.identity) {
    ASSERT_TRUE(identity::save_device_key(user_dir() / "identity.bin", user_key, seal::Scope::User));
  }
  if (c.record) {
    ASSERT_TRUE(unattended::save_record(user_dir() / "unattended.bin", sample_record(), false));
  }
  if (c.pins) write_file(user_dir() / "pins.json", "{\n  \"987654321\": \"0a\"\n}");
  const auto user_before = snapshot(user_dir());

  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  if (c.identity) {
    EXPECT_THAT(printed_, ElementsAre(kKeptIdLine, kInstalledLine));
  } else {
    EXPECT_THAT(printed_, ElementsAre(kInstalledLine));
  }
  EXPECT_EQ(snapshot(user_dir()), user_before);

  // Without the user's sealing key only what was sealed for the machine opens.
  fs::remove(user_dir() / "seal.key");
  // A missing store loads as success holding an empty value, so has_value on the inner result
  // tells whether it was copied.
  auto key = identity::load_device_key(machine_dir() / "identity.bin");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(key->has_value(), c.identity);
  if (c.identity) {
    EXPECT_EQ((*key)->public_key(), user_key.public_key());
  }
  auto record = unattended::load_record(machine_dir() / "unattended.bin");
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->has_value(), c.record);
  if (c.record) {
    EXPECT_EQ(**record, sample_record());
  }
  EXPECT_EQ(fs::exists(machine_dir() / "pins.json"), c.pins);
  if (c.pins) {
    EXPECT_EQ(read_file(machine_dir() / "pins.json"), read_file(user_dir() / "pins.json"));
  }
}

// No store, every store, and each store alone.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceSetupMigration,
                         ::testing::Values(MigrationCase{"none", false, false, false},
                                           MigrationCase{"all", true, true, true},
                                           MigrationCase{"identity_only", true, false, false},
                                           MigrationCase{"record_only", false, true, false},
                                           MigrationCase{"pins_only", false, false, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// The machine's own stores, sealed for the machine, must stay byte for byte. The user's files are
// damaged on purpose, so reading them would fail the install.
TEST_F(ServiceSetup, StoresTheMachineAlreadyHasAreNeitherReadNorReplaced) {
  // Unreadable user files would fail the install if they were read.
  write_file(user_dir() / "identity.bin", "damaged");
  write_file(user_dir() / "unattended.bin", "damaged");
  write_file(user_dir() / "pins.json", "{\"1\":\"user\"}");
  const auto machine_key = key_from(8);
  ASSERT_TRUE(identity::save_device_key(machine_dir() / "identity.bin", machine_key, seal::Scope::Machine));
  ASSERT_TRUE(unattended::save_record(machine_dir() / "unattended.bin", sample_record(), true));
  write_file(machine_dir() / "pins.json", "{\"2\":\"machine\"}");
  const auto before = snapshot(machine_dir());

  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_THAT(printed_, ElementsAre(kInstalledLine));
  for (const char* name : {"identity.bin", "unattended.bin", "pins.json"}) {
    EXPECT_EQ(read_file(machine_dir() / name), before.at(name).bytes) << name;
  }
}

// error_start is how the inner error begins. The test splits the message there to check the part
// before it exactly.
struct BrokenStoreCase {
  const char* what;
  const char* file;
  const char* error_start;
};

class ServiceSetupBrokenStore : public ServiceSetup, public ::testing::WithParamInterface<BrokenStoreCase> {};

// Checked before it is moved: a damaged store of the user is not moved, the
// error names it, and no service is left registered that would start
// without it.
TEST_P(ServiceSetupBrokenStore, EndsTheInstallNamingTheFileWithNoServiceLeft) {
  const auto& c = GetParam();
  write_file(user_dir() / c.file, "not sealed by anyone");
  auto installed = install_service(hooks_);
  ASSERT_FALSE(installed.has_value());
  // The message is a prefix naming the file and its full path, then the inner error. For
  // identity.bin the text reads "the user's identity.bin was not moved to the machine data folder:
  // <path>: the sealed identity could not be opened: ...".
  EXPECT_EQ(installed.error().text().substr(0, installed.error().text().find(c.error_start)),
            fmt::format("the user's {} was not moved to the machine data folder: {}: ", c.file,
                        (user_dir() / c.file).string()));
  EXPECT_THAT(installed.error().text(), HasSubstr(c.error_start));
  EXPECT_THAT(printed_, IsEmpty());
  // The install ends with no service registered and the damaged file not copied to the machine
  // folder.
  EXPECT_EQ(field("state"), "(none)");
  EXPECT_FALSE(fs::exists(machine_dir() / c.file));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ServiceSetupBrokenStore,
    ::testing::Values(BrokenStoreCase{"identity", "identity.bin", "the sealed identity could not be opened: "},
                      BrokenStoreCase{"record", "unattended.bin", "the sealed record could not be opened: "},
                      BrokenStoreCase{"pins", "pins.json", "syntax error while parsing value"}),
    [](const auto& info) { return std::string(info.param.what); });

// A machine store that cannot be read is no reason to keep the user's good
// one out; without one from the user it stays, and the install says so.
TEST_F(ServiceSetup, DamagedMachineStoresAreReplacedByTheUsersOrReported) {
  // All three machine stores are damaged, and the user has an identity and pins but no record.
  // Identity and pins are replaced by the user's. unattended.bin stays damaged, and a report line
  // appears between the kept-ID and installed lines.
  const auto user_key = key_from(6);
  ASSERT_TRUE(identity::save_device_key(user_dir() / "identity.bin", user_key, seal::Scope::User));
  write_file(user_dir() / "pins.json", R"({"1":"user"})");
  fs::create_directories(machine_dir());
  for (const char* name : {"identity.bin", "unattended.bin", "pins.json"}) write_file(machine_dir() / name, "damaged");

  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  ASSERT_EQ(printed_.size(), 3u);
  EXPECT_EQ(printed_[0], kKeptIdLine);
  EXPECT_THAT(printed_[1], ::testing::StartsWith(fmt::format(
                               "the machine's unattended.bin cannot be read and was left as it is: {}: ",
                               (machine_dir() / "unattended.bin").string())));
  EXPECT_EQ(printed_[2], kInstalledLine);
  auto key = identity::load_device_key(machine_dir() / "identity.bin");
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ((*key)->public_key(), user_key.public_key());
  EXPECT_EQ(read_file(machine_dir() / "pins.json"), R"({"1":"user"})");
  EXPECT_EQ(read_file(machine_dir() / "unattended.bin"), "damaged");
}

// When the start fails, the service this install created is deleted again. Below, one registered
// earlier is still there afterwards and stopped, so only a service the install itself created is
// removed.
TEST_F(ServiceSetup, AServiceThatFailsToStartIsNotLeftInstalled) {
  sm::set_stand_in_for_tests(sm::StandInForTests{.caller_is_admin = std::nullopt, .ignores_stop = false, .fails_start = true});
  auto installed = install_service(hooks_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(),
            "The service did not respond to the start or control request in a timely fashion. (os error 1053)");
  EXPECT_EQ(field("state"), "(none)");
  EXPECT_THAT(printed_, IsEmpty());

  // One installed earlier stays as it was found.
  sm::set_stand_in_for_tests(std::nullopt);
  preinstall("old --service", false);
  sm::set_stand_in_for_tests(sm::StandInForTests{.caller_is_admin = std::nullopt, .ignores_stop = false, .fails_start = true});
  EXPECT_FALSE(install_service(hooks_).has_value());
  EXPECT_EQ(field("state"), std::to_string(sm::kStateStopped));
}

// With LOCALAPPDATA, XDG_DATA_HOME and HOME all unset, no user folder is found. The identity saved
// above is then not moved, and the install still succeeds.
TEST_F(ServiceSetup, NoUserDataFolderSkipsTheMigration) {
  ASSERT_TRUE(identity::save_device_key(user_dir() / "identity.bin", key_from(2), seal::Scope::User));
  env_.unset("LOCALAPPDATA");
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_THAT(printed_, ElementsAre(kInstalledLine));
  EXPECT_FALSE(fs::exists(machine_dir() / "identity.bin"));
}

// The installing user's stores are read with that user's rights and seal.
TEST_F(ServiceSetup, SudoUsersIdentityIsReadAsThatUser) {
  // 65534 serves as the other account. tmp is opened to 0755 so that account can walk into it, and
  // the user folders are handed to it. SUDO_UID names it as the installing user.
  constexpr uid_t kNobody = 65534;
  fs::permissions(tmp_.path(), fs::perms(0755));
  ASSERT_EQ(::chown((tmp_ / "user").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(user_dir().c_str(), kNobody, kNobody), 0);
  env_.set("SUDO_UID", std::to_string(kNobody));
  const auto user_key = key_from(6);
  {
    // While acting lives, the effective uid is 65534, so the key is sealed as that user. Leaving
    // the scope returns to root, as checked after the block.
    auto acting = system::installing_user::act_as_installing_user();
    ASSERT_TRUE(acting.has_value()) << acting.error().text();
    ASSERT_EQ(::geteuid(), kNobody);
    auto saved = identity::save_device_key(user_dir() / "identity.bin", user_key, seal::Scope::User);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  ASSERT_EQ(::geteuid(), 0u);

  auto installed = install_service(hooks_);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  // The install switches to the user only to read the stores. Afterwards the effective ids are
  // root again, and the machine copy is owned by root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
  EXPECT_THAT(printed_, ElementsAre(kKeptIdLine, kInstalledLine));
  auto key = identity::load_device_key(machine_dir() / "identity.bin");
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ((*key)->public_key(), user_key.public_key());
  struct stat st {};
  ASSERT_EQ(::stat((machine_dir() / "identity.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// --- removal ---------------------------------------------------------------------

TEST_F(ServiceSetup, RemovalStopsAndDeletesAndKeepsTheData) {
  ASSERT_TRUE(identity::save_device_key(user_dir() / "identity.bin", key_from(3), seal::Scope::User));
  ASSERT_TRUE(install_service(hooks_).has_value());
  printed_.clear();

  auto removed = uninstall_service(hooks_);
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_THAT(printed_, ElementsAre("Zelk Remote Host removed; its data stays in " + machine_dir().string()));
  EXPECT_TRUE(service_record().is_null());
  EXPECT_TRUE(fs::exists(machine_dir() / "identity.bin"));
  EXPECT_EQ(sleeps_, 0);
}

// A service that is already stopped is deleted without waiting.
TEST_F(ServiceSetup, RemovalOfAStoppedServiceDeletesAtOnce) {
  preinstall("/opt/x --service", false);
  ASSERT_TRUE(uninstall_service(hooks_).has_value());
  EXPECT_TRUE(service_record().is_null());
  EXPECT_EQ(sleeps_, 0);
}

// The elapsed time is 15 s over 150 sleeps, which means a poll every 100 ms. After that the
// service is only marked for deletion, and removal still counts as success and prints its line.
TEST_F(ServiceSetup, ServiceThatIgnoresStopIsMarkedForDeletionAfterFifteenSeconds) {
  preinstall("/opt/x --service", true);
  sm::set_stand_in_for_tests(sm::StandInForTests{.caller_is_admin = std::nullopt, .ignores_stop = true});
  const auto start = now_;
  auto removed = uninstall_service(hooks_);
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(now_ - start, std::chrono::seconds(15));
  EXPECT_EQ(sleeps_, 150);
  EXPECT_EQ(field("markedForDelete"), "true");
  EXPECT_THAT(printed_, ElementsAre(HasSubstr("removed; its data stays in")));
}

// Without a service, removal returns the system's error 1060 and prints nothing.
TEST_F(ServiceSetup, RemovalWithoutAServiceIsTheSystemError) {
  auto removed = uninstall_service(hooks_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(),
            "The specified service does not exist as an installed service. (os error 1060)");
  EXPECT_THAT(printed_, IsEmpty());
}

// --- command line ------------------------------------------------------------------

struct QuoteCase {
  const char* path;
  const char* quoted;
};

class ServiceSetupQuoting : public ::testing::TestWithParam<QuoteCase> {};

// Cases: a path without blanks stays as it is. A blank, tab, vertical tab, newline or empty path
// gets quoted. A quote gets a backslash, and backslashes just before a quote are doubled, so a\\"b
// becomes "a\\\\\"b". Trailing backslashes are doubled before the closing quote. Other backslashes
// stay as they are.
TEST_P(ServiceSetupQuoting, WritesThePathAsTheCommandLineRulesRead) {
  EXPECT_EQ(quote_program_path(GetParam().path), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceSetupQuoting,
    ::testing::Values(QuoteCase{R"(C:\Zelk\zelk-remote.exe)", R"(C:\Zelk\zelk-remote.exe)"},
                      QuoteCase{R"(C:\Program Files\Zelk\z.exe)", R"("C:\Program Files\Zelk\z.exe")"},
                      QuoteCase{"", R"("")"},
                      QuoteCase{"a\tb", "\"a\tb\""},
                      QuoteCase{"a\vb", "\"a\vb\""},
                      QuoteCase{"a\nb", "\"a\nb\""},
                      QuoteCase{R"(a"b)", R"("a\"b")"},
                      QuoteCase{R"(a\\"b)", R"("a\\\\\"b")"},
                      QuoteCase{R"(C:\with blank\)", R"("C:\with blank\\")"},
                      QuoteCase{R"(C:\a\b c\\d)", R"("C:\a\b c\\d")"}));

// The path is quoted by the same rules, then " --service" is appended after it.
TEST(ServiceSetupCommandLine, AppendsTheServiceArgument) {
  EXPECT_EQ(service_command_line("/opt/Zelk/zelk-remote"), "/opt/Zelk/zelk-remote --service");
  EXPECT_EQ(service_command_line("/opt/Zelk Remote/zelk-remote"), "\"/opt/Zelk Remote/zelk-remote\" --service");
}

}  // namespace
}  // namespace zelk::service
