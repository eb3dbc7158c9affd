/*
 * Tests the unattended-access record: write_json and read_json turn an Unattended, a server setup
 * plus one password registration, into compact JSON and back with strict checks of every field;
 * save_record and load_record keep that JSON sealed in one file; and register_password,
 * login_start and login_finish run the server side of a password login against a client driven
 * through the opaque functions. Pieces rebuilds the expected JSON by hand from the sample record,
 * so each rejection case changes just one piece. The store fixture moves the sealing keys into a
 * temporary folder, and the login suite registers one password for all its tests.
 */
#include "trust/unattended.hpp"

#include <sodium.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "trust/seal.hpp"
#include "trust/seal_linux.hpp"

namespace zelk::unattended {
namespace {

// ---------------------------------------------------------------------------
// A record made from fixed bytes, and its JSON text built by hand so that the
// writer's member order and compactness are checked against an independent form.

opaque::PublicKey point_from_scalar(std::uint8_t seed) {
  // Only the low byte of the scalar is set, so the result is seed times the base point and a valid
  // encoded point; the multiplication returns 0 on success.
  std::array<std::uint8_t, 32> scalar{};
  scalar[0] = seed;
  opaque::PublicKey p{};
  EXPECT_EQ(::crypto_scalarmult_ristretto255_base(p.data(), scalar.data()), 0);
  return p;
}

// Fills N bytes with from, from+1 and so on; the cast wraps past 255, so counting<4>(254) gives
// 254, 255, 0, 1.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t from) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

Unattended sample_record() {
  // libsodium must be initialised before point_from_scalar does its point arithmetic.
  EXPECT_GE(::sodium_init(), 0);
  const auto seed = counting<64>(1);
  auto sk = counting<32>(7);
  sk[31] = 0x0f;  // below the group order, whose top byte is 0x10
  const auto masking = counting<64>(100);
  // Every value is fixed, so the text Pieces::of builds is the same on each run.
  return Unattended{
      .setup = ServerSetup{.oprf_seed = SecretBuffer(seed),
                           .keypair = KeyPair{.pk = point_from_scalar(3), .sk = SecretBuffer(sk)},
                           .dummy_pk = point_from_scalar(5)},
      .registration = RegistrationUpload{.envelope = Envelope{.mode = EnvelopeMode::Internal,
                                                              .nonce = counting<32>(200),
                                                              .hmac = counting<64>(150)},
                                         .masking_key = SecretBuffer(masking),
                                         .client_s_pk = point_from_scalar(9)},
      .ask_anyway = true,
  };
}

// Writes the bytes as a JSON array of decimal numbers, so bytes 1, 2, 255 give "[1,2,255]" and no
// bytes give "[]".
std::string numbers(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i ? "," : "", bytes[i]);
  return out + "]";
}

// The sample's JSON pieces; a case changes one of them.
struct Pieces {
  std::string oprf_seed, pk, sk, dummy_pk, mode, nonce, hmac, masking_key, client_s_pk;
  // Each extra text goes just before its object's closing brace and must begin with a comma to
  // keep the JSON valid.
  std::string keypair_extra, setup_extra, envelope_extra, registration_extra, top_extra;
  std::optional<std::string> registration;  // the whole member value, replacing the built one
  // Holds its own leading comma, so setting it empty drops the member altogether.
  std::string ask_anyway = ",\"ask_anyway\":true";
  // Text placed after the record's closing brace.
  std::string after;

  // Rebuilds each byte field from the record itself and sets the mode text, leaving every extra
  // empty.
  static Pieces of(const Unattended& r) {
    Pieces p;
    p.oprf_seed = numbers(r.setup.oprf_seed.bytes());
    p.pk = numbers(r.setup.keypair.pk);
    p.sk = numbers(r.setup.keypair.sk.bytes());
    p.dummy_pk = numbers(r.setup.dummy_pk);
    p.mode = "\"Internal\"";
    p.nonce = numbers(r.registration.envelope.nonce);
    p.hmac = numbers(r.registration.envelope.hmac);
    p.masking_key = numbers(r.registration.masking_key.bytes());
    p.client_s_pk = numbers(r.registration.client_s_pk);
    return p;
  }

  std::string text() const {
    // Doubled braces are literal braces in fmt; members come in the writer's order, pk before sk
    // and oprf_seed before keypair and dummy_pk.
    const std::string keypair = fmt::format(R"({{"pk":{},"sk":{}{}}})", pk, sk, keypair_extra);
    const std::string setup =
        fmt::format(R"({{"oprf_seed":{},"keypair":{},"dummy_pk":{}{}}})", oprf_seed, keypair, dummy_pk, setup_extra);
    const std::string envelope =
        fmt::format(R"({{"mode":{},"nonce":{},"hmac":{}{}}})", mode, nonce, hmac, envelope_extra);
    // A set registration replaces the whole member, envelope included, which lets a case make it
    // null.
    const std::string upload = registration.value_or(fmt::format(R"({{"envelope":{},"masking_key":{},"client_s_pk":{}{}}})",
                                                                 envelope, masking_key, client_s_pk, registration_extra));
    // Top-level order is setup, registration, then ask_anyway and any extra members, followed by
    // the text after the record.
    return fmt::format(R"({{"setup":{},"registration":{}{}{}}}{})", setup, upload, ask_anyway, top_extra, after);
  }
};

// The order of the ristretto255 group, little-endian: the smallest scalar that is not canonical.
constexpr const char* kGroupOrder =
    "[237,211,245,92,26,99,18,88,214,156,247,162,222,249,222,20,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,16]";

// n numbers, all 1 but the last.
std::string with_one_byte(std::size_t n, std::string_view last) {
  // For n of 1 the array holds last alone; with_one_byte(3, "9") is "[1,1,9]".
  std::string out = "[";
  for (std::size_t i = 0; i + 1 < n; ++i) out += "1,";
  return out + std::string(last) + "]";
}

// ---------------------------------------------------------------------------
// JSON form

TEST(UnattendedJson, WritesTheCompactFormAndReadsItBack) {
  const Unattended record = sample_record();
  auto text = write_json(record);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Matching the hand-built text fixes both member order and number form, and the next check shows
  // there is no whitespace at all.
  EXPECT_EQ(std::string(text->view()), Pieces::of(record).text());
  EXPECT_EQ(text->view().find_first_of(" \n\t\r"), std::string_view::npos);

  auto back = read_json(text->view());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == record);
  // The duplicate compares equal to the record as well.
  EXPECT_TRUE(back->duplicate() == record);
}

TEST(UnattendedJson, AcceptsOtherOrdersExtraMembersAndTheZeroMode) {
  const Unattended record = sample_record();
  Pieces p = Pieces::of(record);
  p.keypair_extra = R"(,"note":[1,2])";
  p.setup_extra = R"(,"x":null)";
  p.envelope_extra = R"(,"y":{"z":1})";
  // Unknown members may repeat and may hold any JSON value; the reader ignores them.
  p.registration_extra = R"(,"w":"v","w":"again")";
  p.top_extra = R"(,"version":2)";
  // Whitespace after the record is allowed.
  p.after = " \n";
  auto read = read_json(p.text());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(*read == record);

  // ask_anyway first, and the empty envelope's mode.
  p = Pieces::of(record);
  p.mode = "\"Zero\"";
  std::string text = p.text();
  // 18 is the length of the removed member text, its leading comma included.
  text.replace(text.find(R"(,"ask_anyway":true)"), 18, "");
  // Inserted just after the opening brace, so ask_anyway comes first and carries its comma after
  // it.
  text.insert(1, R"("ask_anyway":false,)");
  read = read_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->registration.envelope.mode, EnvelopeMode::Zero);
  EXPECT_FALSE(read->ask_anyway);
}

TEST(UnattendedJson, RejectsWhatIsNotAValidRecord) {
  const Unattended record = sample_record();
  struct Case {
    const char* name;
    void (*change)(Pieces&);
    std::string error;  // the start of the reader's message
  };
  // Each byte must be an integer from 0 to 255, written without a leading zero or fraction; each
  // point must decode as a ristretto255 element and sk must be a canonical scalar, below the group
  // order. The length errors of oprf_seed and masking_key are worded differently, so each expected
  // text belongs to its own field. The leading-zero case expects an empty prefix, so any error
  // message passes.
  const Case cases[] = {
      {"registration null", [](Pieces& p) { p.registration = "null"; },
       "invalid type: null, expected struct RegistrationUpload"},
      {"no ask_anyway", [](Pieces& p) { p.ask_anyway = ""; }, "missing field `ask_anyway`"},
      {"ask_anyway twice", [](Pieces& p) { p.top_extra = R"(,"ask_anyway":false)"; }, "duplicate field `ask_anyway`"},
      {"ask_anyway not a boolean", [](Pieces& p) { p.ask_anyway = R"(,"ask_anyway":1)"; }, "invalid type"},
      {"oprf_seed of 63 numbers", [](Pieces& p) { p.oprf_seed = with_one_byte(63, "1"); },
       "invalid length 63, expected an array of length 64"},
      {"masking_key of 65 numbers", [](Pieces& p) { p.masking_key = with_one_byte(65, "1"); },
       "invalid length 65, expected 64 elements in sequence"},
      {"a byte of 256", [](Pieces& p) { p.hmac = with_one_byte(64, "256"); },
       "invalid value: integer `256`, expected u8"},
      {"a negative byte", [](Pieces& p) { p.nonce = with_one_byte(32, "-1"); },
       "invalid value: integer `-1`, expected u8"},
      {"a byte with a fraction", [](Pieces& p) { p.nonce = with_one_byte(32, "1.0"); }, "invalid type"},
      {"a byte with a leading zero", [](Pieces& p) { p.nonce = with_one_byte(32, "07"); }, ""},
      {"a byte string as text", [](Pieces& p) { p.nonce = "\"00\""; }, "invalid type"},
      {"unknown mode", [](Pieces& p) { p.mode = "\"External\""; }, "unknown variant `External`"},
      {"mode in lower case", [](Pieces& p) { p.mode = "\"internal\""; }, "unknown variant `internal`"},
      {"pk not a point", [](Pieces& p) { p.pk = with_one_byte(32, "255"); }, "invalid ristretto255 point"},
      {"dummy_pk not a point", [](Pieces& p) { p.dummy_pk = with_one_byte(32, "1"); }, "invalid ristretto255 point"},
      {"client_s_pk not a point", [](Pieces& p) { p.client_s_pk = with_one_byte(32, "128"); },
       "invalid ristretto255 point"},
      {"sk equal to the group order", [](Pieces& p) { p.sk = kGroupOrder; }, "invalid ristretto255 scalar"},
      {"sk all ones", [](Pieces& p) { p.sk = with_one_byte(32, "255"); }, "invalid ristretto255 scalar"},
      {"pk not an array", [](Pieces& p) { p.pk = "0"; }, "invalid type: integer `0`, expected an array of length 32"},
      {"text after the record", [](Pieces& p) { p.after = " x"; }, "trailing characters"},
      {"two records", [](Pieces& p) { p.after = "{}"; }, "trailing characters"},
  };
  // Each case starts from the unchanged sample, so only its one change can cause the error, which
  // is checked as a prefix of the reader's message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces p = Pieces::of(record);
    c.change(p);
    auto read = read_json(p.text());
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
  }
  EXPECT_FALSE(read_json("").has_value());
  EXPECT_FALSE(read_json("null").has_value());
}

// ---------------------------------------------------------------------------
// Sealed store

// Keeps both sealing keys in a fresh folder for one test.
class UnattendedStore : public ::testing::Test {
 protected:
  // Both sealing keys live under keys in the test folder and are owned by the current effective
  // user, so the machine key passes its owner check; TearDown clears the override.
  void SetUp() override {
    seal::set_key_places_for_tests(seal::KeyPlaces{.user_key = dir_ / "keys" / "user.key",
                                                   .machine_key = dir_ / "keys" / "machine.key",
                                                   .machine_owner = ::geteuid()});
  }
  void TearDown() override { seal::set_key_places_for_tests(std::nullopt); }

  // Seals any text with the user key and writes the blob, giving load_record a file that opens but
  // need not hold a valid record.
  void seal_into(const std::filesystem::path& path, std::string_view text) {
    auto blob = seal::protect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, seal::Scope::User);
    ASSERT_TRUE(blob.has_value());
    test::write_file(path, std::string(blob->begin(), blob->end()));
  }

  test::TempDir dir_;
};

TEST_F(UnattendedStore, SavedRecordsLoadAgainInEitherScope) {
  const Unattended record = sample_record();
  for (const bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "machine" : "user");
    // These folders do not exist yet, so save_record has to make them.
    const auto path = dir_ / (machine ? "service" : "user") / "data" / "unattended.bin";
    // load_record takes no scope, yet it opens the file saved under either flag.
    auto saved = save_record(path, record, machine);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    // Only the record file is in the folder, so no temporary file remains.
    EXPECT_EQ(test::names_in(path.parent_path()), std::vector<std::string>{"unattended.bin"});
    // The file is the sealed blob alone: the JSON never shows.
    EXPECT_EQ(test::read_file(path).find("oprf_seed"), std::string::npos);

    auto loaded = load_record(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    // The outer result is success; the inner optional holding a value means a record was found.
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(**loaded == record);
  }
}

TEST_F(UnattendedStore, SavingAgainReplacesTheRecord) {
  const auto path = dir_ / "unattended.bin";
  Unattended record = sample_record();
  ASSERT_TRUE(save_record(path, record, false).has_value());
  record.ask_anyway = false;
  ASSERT_TRUE(save_record(path, record, false).has_value());
  auto loaded = load_record(path);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_FALSE((*loaded)->ask_anyway);
  // The folder holds only the sealing keys and the record, so the replacing save left no temporary
  // file.
  EXPECT_EQ(test::names_in(dir_.path()), (std::vector<std::string>{"keys", "unattended.bin"}));
}

TEST_F(UnattendedStore, AMissingFileIsNoRecord) {
  auto loaded = load_record(dir_ / "nowhere" / "unattended.bin");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // A missing file, even in a missing folder, loads as an empty optional rather than an error.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(UnattendedStore, LoadFailuresNameTheirCause) {
  const auto unsealable = dir_ / "garbage.bin";
  test::write_file(unsealable, "not a sealed blob at all");
  const auto not_json = dir_ / "text.bin";
  // A cut-off JSON object, sealed, so opening works but parsing fails.
  seal_into(not_json, "{\"setup\":");
  const auto not_record = dir_ / "record.bin";
  // An empty object is valid JSON but lacks every field, and setup is the one named.
  seal_into(not_record, "{}");
  const auto folder = dir_ / "folder.bin";
  std::filesystem::create_directory(folder);

  auto seal_failure = load_record(unsealable);
  ASSERT_FALSE(seal_failure.has_value());
  // The text's prefix names the stage that failed; debug shows the cause, Seal, Format or Io,
  // around the inner message.
  EXPECT_EQ(seal_failure.error().text(), "the sealed record could not be opened: The data is invalid. (0x8007000D)");
  EXPECT_EQ(seal_failure.error().debug(), "Seal(The data is invalid. (0x8007000D))");

  auto syntax = load_record(not_json);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().text().starts_with("the record is not readable: syntax error"))
      << syntax.error().text();
  EXPECT_TRUE(syntax.error().debug().starts_with("Format(syntax error")) << syntax.error().debug();

  auto missing = load_record(not_record);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("the record is not readable: missing field `setup`"))
      << missing.error().text();

  // A folder in the file's place cannot be read: the error is the system's own.
  auto io = load_record(folder);
  ASSERT_FALSE(io.has_value());
  ASSERT_TRUE(std::holds_alternative<UnattendedStoreError::Io>(io.error().cause));
  const OsError& os = std::get<UnattendedStoreError::Io>(io.error().cause).error;
  // The Io cause keeps the OsError, and the store passes its text on with no prefix.
  EXPECT_EQ(io.error().text(), os.text());
  EXPECT_EQ(io.error().debug(), fmt::format("Io({})", os.text()));
}

TEST_F(UnattendedStore, FailedSavesLeaveThePreviousFile) {
  const Unattended record = sample_record();
  const auto path = dir_ / "unattended.bin";
  ASSERT_TRUE(save_record(path, record, false).has_value());
  const std::string before = test::read_file(path);

  // A file where the folder should be.
  test::write_file(dir_ / "blocked", "x");
  // The parent is a file, so the folder cannot be made and the cause is Io.
  auto no_folder = save_record(dir_ / "blocked" / "unattended.bin", record, false);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(std::holds_alternative<UnattendedStoreError::Io>(no_folder.error().cause));

  // A folder in the temporary file's place.
  std::filesystem::create_directory(dir_ / "unattended.tmp");
  // The temporary file sits beside the target as unattended.tmp; a folder with that name makes the
  // save fail and leaves the old file untouched.
  auto no_temp = save_record(path, record, false);
  ASSERT_FALSE(no_temp.has_value());
  EXPECT_TRUE(std::holds_alternative<UnattendedStoreError::Io>(no_temp.error().cause)) << no_temp.error().debug();
  EXPECT_EQ(test::read_file(path), before);
  // Removed so that the next save can fail only in sealing.
  std::filesystem::remove(dir_ / "unattended.tmp");

  // No sealing key can be made: nothing is written.
  seal::set_key_places_for_tests(seal::KeyPlaces{.user_key = dir_ / "blocked" / "user.key",
                                                 .machine_key = dir_ / "blocked" / "machine.key",
                                                 .machine_owner = ::geteuid()});
  // Key paths under the blocking file cannot be made, so sealing fails before any file is written
  // and no temporary file appears.
  auto unsealed = save_record(path, record, false);
  ASSERT_FALSE(unsealed.has_value());
  ASSERT_TRUE(std::holds_alternative<UnattendedStoreError::Seal>(unsealed.error().cause)) << unsealed.error().debug();
  EXPECT_TRUE(unsealed.error().text().starts_with("the sealed record could not be opened: "));
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "unattended.tmp"));
}

}  // namespace
}  // namespace zelk::unattended

namespace zelk::unattended {
namespace {

// ---------------------------------------------------------------------------
// Password and login

TEST(UnattendedPassword, CountsCharactersNotBytes) {
  // The bound is 8 UTF-8 characters, not bytes: 14 bytes of two-byte letters are 7 characters and
  // refused, while 7 four-byte emoji and one letter, 29 bytes, are 8 and accepted.
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"7 letters", "abcdefg", false},
      {"8 letters", "abcdefgh", true},
      {"7 two-byte letters (14 bytes)", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
      {"8 two-byte letters (16 bytes)", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"7 four-byte emoji and a letter",
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
       "a",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_password(c.password);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(checked.error().kind, LoginError::Kind::TooShort);
      EXPECT_EQ(checked.error().text(), "the password needs at least 8 characters");
      // Refused before any registration work.
      auto registered = register_password(SecretBuffer(std::string_view(c.password)), false);
      ASSERT_FALSE(registered.has_value());
      EXPECT_EQ(registered.error().kind, LoginError::Kind::TooShort);
    }
  }
  // Each LoginError kind has its own fixed text.
  EXPECT_EQ(LoginError{LoginError::Kind::NotAccepted}.text(), "the password was not accepted");
  EXPECT_EQ(LoginError{LoginError::Kind::Malformed}.text(), "malformed login message");
}

constexpr std::string_view kPassword = "correct horse battery";
// Both contexts hold the same two fields in opposite order, so a login bound to one must fail
// under the other.
const std::string kContext = "zelk-remote unattended login v1|AAAA|BBBB";
const std::string kSwapped = "zelk-remote unattended login v1|BBBB|AAAA";

// One registration for the whole suite: Argon2id makes each one cost.
class UnattendedLogin : public ::testing::Test {
 protected:
  // Runs once for the whole suite; if registration fails the ASSERT returns early and record_
  // stays null.
  static void SetUpTestSuite() {
    auto registered = register_password(SecretBuffer(kPassword), true);
    ASSERT_TRUE(registered.has_value()) << registered.error().text();
    // Kept on the heap for the suite's lifetime and freed in TearDownTestSuite.
    record_ = new Unattended(std::move(*registered));
  }
  static void TearDownTestSuite() {
    delete record_;
    record_ = nullptr;
  }

  // Starts a client login from the password's bytes; the result holds ke1 to send to login_start
  // and the state that client_finish consumes.
  static opaque::ClientLoginStart client_start(std::string_view password) {
    auto started = opaque::client_login_start({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }

  static Result<opaque::ClientLoginFinish, opaque::ProtocolError> client_finish(opaque::ClientLoginState state,
                                                                             const opaque::Ke2& ke2,
                                                                             std::string_view context) {
    // Empty identities and Argon2id stretching on the client side; the context bytes must equal
    // the server's for the two proofs to agree.
    return opaque::client_login_finish(std::move(state), ke2,
                                       {reinterpret_cast<const std::uint8_t*>(context.data()), context.size()},
                                       opaque::Identities{}, opaque::argon2id_stretch);
  }

  static Unattended* record_;
};

Unattended* UnattendedLogin::record_ = nullptr;

TEST_F(UnattendedLogin, TheRightPasswordLogsIn) {
  opaque::ClientLoginStart client = client_start(kPassword);
  auto started = login_start(*record_, client.ke1, kContext);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  // The server's response has a fixed size of 320 bytes.
  EXPECT_EQ(started->response.size(), 320u);
  auto finished = client_finish(std::move(client.state), started->response, kContext);
  ASSERT_TRUE(finished.has_value()) << finished.error().text();

  // The pending state from login_start is moved into login_finish, which checks the client's proof
  // and gives the session key.
  auto key = login_finish(std::move(started->pending), finished->ke3);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_TRUE(*key == finished->session_key);
}

TEST_F(UnattendedLogin, ARecordLoadedFromItsFileServesLogins) {
  test::TempDir dir;
  seal::set_key_places_for_tests(seal::KeyPlaces{
      .user_key = dir / "user.key", .machine_key = dir / "machine.key", .machine_owner = ::geteuid()});
  ASSERT_TRUE(save_record(dir / "unattended.bin", *record_, false).has_value());
  auto loaded = load_record(dir / "unattended.bin");
  // The override is cleared right after loading, so a failing ASSERT below cannot leave it set for
  // later tests.
  seal::set_key_places_for_tests(std::nullopt);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());

  opaque::ClientLoginStart client = client_start(kPassword);
  auto started = login_start(**loaded, client.ke1, kContext);
  ASSERT_TRUE(started.has_value());
  auto finished = client_finish(std::move(client.state), started->response, kContext);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(login_finish(std::move(started->pending), finished->ke3).has_value());
}

TEST_F(UnattendedLogin, AWrongPasswordOrAnotherBindingIsNotAccepted) {
  // A wrong password: the viewer cannot open its envelope, so whatever it
  // sends as its proof is refused.
  {
    opaque::ClientLoginStart client = client_start("correct horse battery!");
    auto started = login_start(*record_, client.ke1, kContext);
    ASSERT_TRUE(started.has_value());
    auto finished = client_finish(std::move(client.state), started->response, kContext);
    ASSERT_FALSE(finished.has_value());
    EXPECT_TRUE(finished.error().is_invalid_login());
    const opaque::Ke3 guess{};
    auto key = login_finish(std::move(started->pending), guess);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text(), "the password was not accepted");
  }
  // The right password, but the proof was made for the fingerprints swapped.
  {
    opaque::ClientLoginStart client = client_start(kPassword);
    auto ours = login_start(*record_, client.ke1, kContext);
    // The same ke1 is answered under both contexts.
    auto theirs = login_start(*record_, client.ke1, kSwapped);
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    // The viewer under the other binding rejects our response ...
    opaque::ClientLoginStart again = client_start(kPassword);
    auto ours_again = login_start(*record_, again.ke1, kContext);
    ASSERT_TRUE(ours_again.has_value());
    EXPECT_FALSE(client_finish(std::move(again.state), ours_again->response, kSwapped).has_value());
    // ... and its proof for the other binding does not open ours.
    auto finished = client_finish(std::move(client.state), theirs->response, kSwapped);
    ASSERT_TRUE(finished.has_value()) << finished.error().text();
    // The proof made under kSwapped does not verify against the pending state made under kContext.
    auto key = login_finish(std::move(ours->pending), finished->ke3);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, LoginError::Kind::NotAccepted);
  }
}

TEST_F(UnattendedLogin, UnreadableFirstMessagesAreMalformed) {
  const opaque::ClientLoginStart client = client_start(kPassword);
  // ke1 is 96 bytes: the blinded element sits in bytes 0 to 31 and the key share in bytes 64 to
  // 95.
  const std::vector<std::uint8_t> ke1(client.ke1.begin(), client.ke1.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"95 bytes", {ke1.begin(), ke1.end() - 1}},
      {"blinded element is the identity", ke1},
      {"blinded element is no encoding", ke1},
      {"key share is the identity", ke1},
      {"key share is no encoding", ke1},
  };
  // The indexes follow the case order: all zeros is the identity's encoding and all 0xff decodes
  // to no element, so each element is refused in both ways.
  std::fill(cases[2].message.begin(), cases[2].message.begin() + 32, 0);
  std::fill(cases[3].message.begin(), cases[3].message.begin() + 32, 0xff);
  std::fill(cases[4].message.begin() + 64, cases[4].message.end(), 0);
  std::fill(cases[5].message.begin() + 64, cases[5].message.end(), 0xff);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = login_start(*record_, c.message, kContext);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), "malformed login message");
  }
  // A context of 65536 bytes is refused as Malformed even with a valid ke1.
  auto too_long = login_start(*record_, ke1, std::string(65536, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, LoginError::Kind::Malformed);
}

TEST_F(UnattendedLogin, ResponsesAreFreshAndExtraBytesAreNotExamined) {
  opaque::ClientLoginStart client = client_start(kPassword);
  std::vector<std::uint8_t> longer(client.ke1.begin(), client.ke1.end());
  // Bytes after the first 96 are not examined, so this longer ke1 is still accepted.
  longer.push_back(0xAB);
  auto first = login_start(*record_, client.ke1, kContext);
  auto second = login_start(*record_, longer, kContext);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Each response is fresh, so the two differ although their first 96 bytes of ke1 are the same.
  EXPECT_NE(first->response, second->response);

  auto finished = client_finish(std::move(client.state), second->response, kContext);
  ASSERT_TRUE(finished.has_value());
  std::vector<std::uint8_t> ke3(finished->ke3.begin(), finished->ke3.end());
  // A byte past the 64-byte proof is ignored as well.
  ke3.push_back(0);
  EXPECT_TRUE(login_finish(std::move(second->pending), ke3).has_value());
}

TEST_F(UnattendedLogin, ShortOrAlteredFinishMessagesFail) {
  struct Case {
    const char* name;
    std::size_t cut;   // bytes of the proof kept
    std::size_t flip;  // byte whose low bit is flipped, or 64 for none
    LoginError::Kind kind;
  };
  // A proof shorter than 64 bytes is Malformed, while a full-length proof with one bit changed is
  // NotAccepted; flip 64 lies past the end, so those cases change nothing.
  const Case cases[] = {
      {"empty", 0, 64, LoginError::Kind::Malformed},
      {"63 bytes", 63, 64, LoginError::Kind::Malformed},
      {"first byte altered", 64, 0, LoginError::Kind::NotAccepted},
      {"last byte altered", 64, 63, LoginError::Kind::NotAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opaque::ClientLoginStart client = client_start(kPassword);
    auto started = login_start(*record_, client.ke1, kContext);
    ASSERT_TRUE(started.has_value());
    auto finished = client_finish(std::move(client.state), started->response, kContext);
    ASSERT_TRUE(finished.has_value());
    std::vector<std::uint8_t> ke3(finished->ke3.begin(), finished->ke3.begin() + c.cut);
    // The guard also keeps a flip index from running past a cut proof.
    if (c.flip < ke3.size()) ke3[c.flip] ^= 1;
    auto key = login_finish(std::move(started->pending), ke3);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, c.kind);
  }
}

TEST_F(UnattendedLogin, EachRegistrationHasItsOwnSetup) {
  // Registering the same password again gives a different setup and registration, still with an
  // Internal envelope.
  auto again = register_password(SecretBuffer(kPassword), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->setup == record_->setup);
  EXPECT_FALSE(again->registration == record_->registration);
  EXPECT_EQ(again->registration.envelope.mode, EnvelopeMode::Internal);

  // A login made against the old record does not open the new one.
  opaque::ClientLoginStart client = client_start(kPassword);
  auto old_start = login_start(*record_, client.ke1, kContext);
  auto new_start = login_start(*again, client.ke1, kContext);
  ASSERT_TRUE(old_start.has_value() && new_start.has_value());
  auto finished = client_finish(std::move(client.state), old_start->response, kContext);
  ASSERT_TRUE(finished.has_value());
  // The old record's response gives the client a valid proof, but the new record's pending state
  // refuses it.
  EXPECT_EQ(login_finish(std::move(new_start->pending), finished->ke3).error().kind, LoginError::Kind::NotAccepted);
}

}  // namespace
}  // namespace zelk::unattended
