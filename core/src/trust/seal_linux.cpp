/*
 * Seals and opens secrets on Linux with XChaCha20-Poly1305 under one 32-byte key per scope, kept
 * in a file. protect finds the scope's key file through key_places and reads the key, or makes it
 * on first use. It then writes a blob of version byte, scope byte, random nonce, ciphertext and
 * tag. unprotect takes the scope from the blob's second byte and opens the blob with that scope's
 * key. The header, and for user scope the effective uid, are authenticated as associated data.
 * errno values are mapped onto the Win32 codes SealError carries, and a mutex guards the key
 * places set for tests.
 */
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/panic.hpp"
#include "base/sodium.hpp"
#include "system/fs.hpp"
#include "system/known_folders.hpp"
#include "system/posix_linux.hpp"
#include "system/win.hpp"
#include "trust/seal.hpp"
#include "trust/seal_linux.hpp"

namespace zelk::seal {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Version and scope bytes plus the 24-byte nonce: 26 bytes.
constexpr std::size_t kHeaderBytes = 2 + kNonceBytes;
constexpr std::string_view kKeyFileName = "seal.key";
constexpr std::string_view kUserFolderName = "dev.zelk.remote";

// Guards the places set for tests.
std::mutex places_mutex;
std::optional<KeyPlaces> test_places;

SealError invalid_data() { return SealError::from_win32(kErrorInvalidData, "The data is invalid."); }

SealError from_errno(int err) {
  // Errnos other than those listed below map to 31. ENOENT gives 2, which is shown as 0x80070002
  // with strerror's text.
  std::int64_t code = 31;  // ERROR_GEN_FAILURE
  if (err == ENOENT || err == ENOTDIR) code = kErrorFileNotFound;
  if (err == EACCES || err == EPERM) code = kErrorAccessDenied;
  return SealError::from_win32(code, std::strerror(err));
}

SealError from_os(const OsError& error) { return from_errno(error.code); }

// Flushing the folder makes a newly linked file name durable, not only the file's bytes.
Result<void, SealError> sync_folder(const std::filesystem::path& folder) {
  const system::posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(from_errno(errno));
  return {};
}

// The key at `file`, nothing when there is none. A key that is not a private
// regular file of `owner` holding exactly 32 bytes is refused.
Result<std::optional<SecretBuffer>, SealError> read_key(const std::filesystem::path& file, uid_t owner) {
  // O_NOFOLLOW makes a symbolic link at the key path fail to open instead of being followed.
  const system::posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SecretBuffer>();
    return fail(from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(from_errno(errno));
  // Any group or other permission bit refuses the key, so mode 0640 fails as access denied, as
  // does a file owned by another uid.
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) {
    return fail(from_errno(EACCES));
  }
  // The size is checked first, so a file longer or shorter than 32 bytes is invalid data before
  // anything is read.
  if (st.st_size != static_cast<off_t>(kKeyBytes)) return fail(invalid_data());
  SecretBuffer key(kKeyBytes);
  std::size_t got = 0;
  // Reads are retried on EINTR. End of file before 32 bytes means the file shrank, and that is
  // invalid data.
  while (got < kKeyBytes) {
    const ssize_t n = ::read(fd.get(), key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(from_errno(errno));
    if (n == 0) return fail(invalid_data());
    got += static_cast<std::size_t>(n);
  }
  return std::optional<SecretBuffer>(std::move(key));
}

// Makes a key at `file` unless one is there; either way the key that ends up
// there is returned.
Result<SecretBuffer, SealError> make_key(const std::filesystem::path& file, Scope scope, uid_t owner) {
  const auto folder = file.parent_path();
  const auto made = scope == Scope::Machine ? system::win::create_protected_dir(folder)
                                            : system::fs::create_dir_all(folder);
  if (!made) return fail(from_os(made.error()));

  // mkstemp makes the file with mode 0600.
  std::string temp = (folder / (std::string(kKeyFileName) + ".XXXXXX")).string();
  const system::posix::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail(from_errno(errno));
  // Run as one lambda so the temporary name is unlinked after every outcome below.
  auto written = [&]() -> Result<void, SealError> {
    SecretBuffer fresh(kKeyBytes);
    ::randombytes_buf(fresh.data(), fresh.size());
    if (auto w = system::posix::write_all(fd.get(), fresh.view()); !w) return fail(from_os(w.error()));
    if (::fsync(fd.get()) != 0) return fail(from_errno(errno));
    // link, unlike rename, never replaces a key another process made first.
    if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) return fail(from_errno(errno));
    // Syncing the folder makes the new link durable. On EEXIST the key another process linked
    // stays in place.
    return sync_folder(folder);
  }();
  ::unlink(temp.c_str());
  if (!written) return fail(std::move(written.error()));

  // The key is read back instead of the fresh bytes being returned. This way a racer's key is the
  // one used, and its owner and mode are checked.
  auto key = read_key(file, owner);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return fail(from_errno(ENOENT));  // removed in the meantime
  return std::move(**key);
}

struct KeyFile {
  std::filesystem::path path;
  uid_t owner;
};

Result<KeyFile, SealError> key_file(Scope scope) {
  const KeyPlaces places = key_places();
  KeyFile file{scope == Scope::Machine ? places.machine_key : places.user_key,
               scope == Scope::Machine ? places.machine_owner : ::geteuid()};
  if (file.path.empty()) return fail(from_errno(ENOENT));  // no data folder for this user
  return file;
}

// What the tag covers beside the ciphertext.
std::vector<std::uint8_t> associated_data(std::span<const std::uint8_t> header, Scope scope) {
  // The 26-byte header, then for user scope the uid in little-endian order: uid 1000 appends E8 03
  // 00 00.
  std::vector<std::uint8_t> ad(header.begin(), header.end());
  if (scope == Scope::User) {
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    for (int shift = 0; shift < 32; shift += 8) ad.push_back(static_cast<std::uint8_t>(uid >> shift));
  }
  return ad;
}

}  // namespace

KeyPlaces key_places() {
  {
    const std::lock_guard lock(places_mutex);
    // Only the test override is read under the lock; the defaults are computed without it.
    if (test_places) return *test_places;
  }
  KeyPlaces places;
  if (auto base = system::known_folders::local_app_data(); base && !base->empty()) {
    places.user_key = *base / kUserFolderName / kKeyFileName;
  }
  places.machine_key = system::win::machine_data_dir() / kKeyFileName;
  return places;
}

void set_key_places_for_tests(std::optional<KeyPlaces> places) {
  const std::lock_guard lock(places_mutex);
  test_places = std::move(places);
}

// machine_owner defaults to 0, so by default only root passes.
bool can_seal_for_machine() { return ::geteuid() == key_places().machine_owner; }

Result<std::vector<std::uint8_t>, SealError> protect(std::span<const std::uint8_t> data, Scope scope) {
  ensure_sodium();
  // DPAPI takes a 32-bit length.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(SealError::from_win32(kErrorInvalidParameter, "The parameter is incorrect."));
  }
  auto file = key_file(scope);
  if (!file) return fail(std::move(file.error()));
  // Machine scope is sealed only by the key's owner, checked before another account could try to
  // make the key.
  if (scope == Scope::Machine && ::geteuid() != file->owner) return fail(from_errno(EACCES));
  auto existing = read_key(file->path, file->owner);
  if (!existing) return fail(std::move(existing.error()));
  SecretBuffer key;
  if (*existing) {
    key = std::move(**existing);
  } else {
    auto made = make_key(file->path, scope, file->owner);
    if (!made) return fail(std::move(made.error()));
    key = std::move(*made);
  }

  // Room for header, data and tag: a 10-byte secret gives 26 + 10 + 16 = 52 bytes.
  std::vector<std::uint8_t> blob(kHeaderBytes + data.size() + kTagBytes);
  blob[0] = kVersion;
  blob[1] = scope == Scope::Machine ? 1 : 0;
  ::randombytes_buf(blob.data() + 2, kNonceBytes);
  const auto ad = associated_data(std::span(blob).first(kHeaderBytes), scope);
  unsigned long long sealed = 0;
  ::crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kHeaderBytes, &sealed, data.data(), data.size(),
                                               ad.data(), ad.size(), nullptr, blob.data() + 2, key.data());
  // sealed is the ciphertext plus tag length, and the resize keeps the blob at exactly that size.
  blob.resize(kHeaderBytes + static_cast<std::size_t>(sealed));
  return blob;
}

Result<SecretBuffer, SealError> unprotect(std::span<const std::uint8_t> blob) {
  ensure_sodium();
  if (blob.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(SealError::from_win32(kErrorInvalidParameter, "The parameter is incorrect."));
  }
  // A blob shorter than 42 bytes, of another version, or with a scope byte above 1 is refused
  // before any key is read.
  if (blob.size() < kHeaderBytes + kTagBytes || blob[0] != kVersion || blob[1] > 1) {
    return fail(invalid_data());
  }
  const Scope scope = blob[1] == 1 ? Scope::Machine : Scope::User;
  auto file = key_file(scope);
  if (!file) return fail(std::move(file.error()));
  auto key = read_key(file->path, file->owner);
  if (!key) return fail(std::move(key.error()));
  // No key was ever made here, so nothing sealed here can be in hand.
  if (!*key) return fail(invalid_data());

  const auto ad = associated_data(blob.first(kHeaderBytes), scope);
  const auto sealed = blob.subspan(kHeaderBytes);
  // The length check above keeps sealed.size() at least kTagBytes, so this subtraction cannot
  // underflow.
  SecretBuffer data(sealed.size() - kTagBytes);
  unsigned long long opened = 0;
  // A wrong key, another user's uid, or any changed byte fails the tag check and reads as invalid
  // data.
  if (::crypto_aead_xchacha20poly1305_ietf_decrypt(data.data(), &opened, nullptr, sealed.data(), sealed.size(),
                                                   ad.data(), ad.size(), blob.data() + 2, (**key).data()) != 0) {
    return fail(invalid_data());
  }
  return data;
}

}  // namespace zelk::seal
