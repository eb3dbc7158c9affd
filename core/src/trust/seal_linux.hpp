// The Linux stand-in for DPAPI. It is not DPAPI: each scope has one 32-byte
// key in a file only its owner can read (mode 0600), and a blob is that key's
// XChaCha20-Poly1305 sealing of the data.
//
//   blob = version (1) | scope (0 user, 1 machine) | nonce (24) | ciphertext | tag (16)
//
// The first 26 bytes, and for user scope the effective user id, are bound into
// the tag: a blob whose scope byte is changed, that is opened by another
// account or with another key, or that is damaged in any byte, does not open.
//
// User scope: "seal.key" in "dev.zelk.remote" under the user's local data
// folder, owned by the account that runs. Machine scope: "seal.key" in the
// machine data folder, owned by root; other accounts can neither make nor
// read it. A key is made on first sealing: written to a private temporary
// file, put on the disk and linked into place, so two processes racing to
// make it both end up with the one that was linked first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace zelk::seal {

// Where the two keys live and whom the machine key must belong to.
struct KeyPlaces {
  std::filesystem::path user_key;
  std::filesystem::path machine_key;
  uid_t machine_owner = 0;
};

// The places in use: those set for tests, else the defaults above.
KeyPlaces key_places();

// For tests: keeps the keys in other places (and lets the machine key belong
// to the account that runs); nothing restores the defaults.
void set_key_places_for_tests(std::optional<KeyPlaces> places);

}  // namespace zelk::seal
