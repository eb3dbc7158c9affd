// One registration and one login of the unattended password with the product's
// Argon2id stretching, beside a bare Argon2id call with the same parameters:
// the protocol should add only a few milliseconds to the stretching.
#include <array>
#include <span>
#include <string_view>

#include <sodium.h>

#include <benchmark/benchmark.h>

#include "opaque/opaque.hpp"

namespace {

namespace opaque = zelk::opaque;

// A view over the text's bytes with no copy; the text must outlive it, as the literals here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kContext = "viewer fingerprint / host fingerprint";

// A zero 64-byte input and zero salt with the product's passes and memory (given in KiB, so times
// 1024 for bytes): the cost that registration and login are held against.
void BM_Argon2idBare(benchmark::State& state) {
  std::array<std::uint8_t, 64> input{};
  std::array<std::uint8_t, 64> out{};
  const std::array<std::uint8_t, crypto_pwhash_argon2id_SALTBYTES> salt{};
  for (auto _ : state) {
    int rc = crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(input.data()), input.size(),
                                    salt.data(), opaque::kArgon2Passes, opaque::kArgon2MemoryKib * 1024,
                                    crypto_pwhash_argon2id_ALG_ARGON2ID13);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idBare)->Unit(benchmark::kMillisecond);

// The setup is made once; each iteration runs the three registration steps in full.
void BM_OpaqueRegistration(benchmark::State& state) {
  const opaque::ServerSetup setup = opaque::ServerSetup::generate();
  const auto id = bytes_of(opaque::kCredentialIdentifier);
  for (auto _ : state) {
    auto start = opaque::client_registration_start(bytes_of(kPassword));
    auto response = opaque::server_registration_response(setup, start->request, id);
    // Stretching with Argon2id here puts the stretch inside the timed registration.
    auto finish = opaque::client_registration_finish(std::move(start->state), *response, {}, opaque::argon2id_stretch);
    if (!finish) state.SkipWithError("registration failed");
    benchmark::DoNotOptimize(finish);
  }
}
BENCHMARK(BM_OpaqueRegistration)->Unit(benchmark::kMillisecond);

// Both roles of one login; the server's share alone is timed below.
void BM_OpaqueLogin(benchmark::State& state) {
  // Registration is done once outside the loop with the same stretch the login uses, so each login
  // finds a matching record.
  const opaque::ServerSetup setup = opaque::ServerSetup::generate();
  const auto id = bytes_of(opaque::kCredentialIdentifier);
  auto start = opaque::client_registration_start(bytes_of(kPassword));
  auto response = opaque::server_registration_response(setup, start->request, id);
  auto record = opaque::client_registration_finish(std::move(start->state), *response, {}, opaque::argon2id_stretch);
  for (auto _ : state) {
    // Each iteration: the client's first message, the server's reply, the client's finish (which
    // stretches again) and the server's check of the result.
    auto ke1 = opaque::client_login_start(bytes_of(kPassword));
    auto ke2 = opaque::server_login_start(setup, record->record, ke1->ke1, id, bytes_of(kContext), {});
    auto ke3 = opaque::client_login_finish(std::move(ke1->state), ke2->ke2, bytes_of(kContext), {},
                                           opaque::argon2id_stretch);
    // A failed step marks the run in error; the later step still runs on the failed result.
    if (!ke3) state.SkipWithError("login failed");
    auto session = opaque::server_login_finish(std::move(ke2->state), ke3->ke3);
    if (!session) state.SkipWithError("login refused");
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_OpaqueLogin)->Unit(benchmark::kMillisecond);

// Only server_login_start is timed, and it takes no stretch function, so the record is made with
// the identity stretch, and one first client message serves every iteration.
void BM_OpaqueLoginServerSide(benchmark::State& state) {
  const opaque::ServerSetup setup = opaque::ServerSetup::generate();
  const auto id = bytes_of(opaque::kCredentialIdentifier);
  auto start = opaque::client_registration_start(bytes_of(kPassword));
  auto response = opaque::server_registration_response(setup, start->request, id);
  auto record = opaque::client_registration_finish(std::move(start->state), *response, {}, opaque::identity_stretch);
  auto ke1 = opaque::client_login_start(bytes_of(kPassword));
  for (auto _ : state) {
    auto ke2 = opaque::server_login_start(setup, record->record, ke1->ke1, id, bytes_of(kContext), {});
    benchmark::DoNotOptimize(ke2);
  }
}
// Microseconds, since no stretching is in the timed part.
BENCHMARK(BM_OpaqueLoginServerSide)->Unit(benchmark::kMicrosecond);

}  // namespace
