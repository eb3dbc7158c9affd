// Receiving a file: the part file beside the target, written chunk by chunk
// under a running BLAKE3 digest, and the prefix hashing shared with sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <algorithm>

#include "base/blake3.hpp"
#include "base/error.hpp"
#include "files/error.hpp"
#include "files/native.hpp"

namespace zelk::files {

inline constexpr std::string_view kPartSuffix = ".zelk-part";
inline constexpr std::size_t kBlockSize = 1 << 20;

// Room on a volume that an open receive still needs: its announced size
// less what it has written. Dropped with the receive.
struct SpaceClaim {
  std::uint64_t volume = 0;
  std::atomic<std::uint64_t> left{0};

  void used(std::uint64_t n) {
    auto now = left.load();
    while (!left.compare_exchange_weak(now, now - std::min(now, n))) {
    }
  }
};

// One file being received. Its position is always `written`, and the hasher
// has seen exactly the part file's first `written` bytes.
struct IncomingFile {
  std::string target;
  std::string part;
  blake3::Hasher hasher;
  native::File file;
  std::uint64_t written = 0;
  bool replace = false;
  // The size the viewer announced: a byte past it fails the receive.
  std::uint64_t size = UINT64_MAX;
  // The part file this receive opened, checked again at commit, while it is
  // still open: the part path may have come to name another file meanwhile.
  native::FileIdentity identity;
  std::shared_ptr<SpaceClaim> claim;
};

// The cell a receive's blocking steps share; emptied for good by finishing
// or closing.
struct IncomingSlot {
  std::mutex mutex;
  std::optional<IncomingFile> file;
};

// Feeds the next `n` bytes of `file` into `hasher` through one 1 MiB buffer.
Result<void, IoError> hash_file_prefix(blake3::Hasher& hasher, native::File& file, std::uint64_t n);

std::string blake3_hex(const blake3::Hasher& hasher);

// Why a receive fails whose bytes pass the size its sender announced.
std::string too_large_text(std::uint64_t size);
// Why a receive is refused whose resume offset passes its announced size.
std::string offset_past_size_text(std::uint64_t offset, std::uint64_t size);

namespace xfer {

// Opens (or continues, for an offset above 0) the part file of `target`.
Result<IncomingFile, FilesError> open_part_file(const FileRoots& roots, std::string target, std::uint64_t offset,
                                                bool replace);
// Blocking steps.
Result<void, FilesError> write_chunk(std::span<const std::uint8_t> payload, IncomingSlot& slot);
// Takes the receive out of its slot and flushes it. On a matching digest it
// comes back with its part file still open, for the commit to check; on a
// failure the part file is closed.
Result<IncomingFile, FilesError> finish_receive(std::string_view expected, IncomingSlot& slot);

}  // namespace xfer
}  // namespace zelk::files
