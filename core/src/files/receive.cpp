/*
 * Opens, fills and closes the part file of one receive. `open_part_file` builds an `IncomingFile`
 * whose position and digest both stand at the resume offset. `write_chunk` appends payloads under
 * the slot's mutex, and `finish_receive` takes the file out of the slot for good and compares
 * digests. `hash_file_prefix` is also used when a send resumes.
 */
#include "files/receive.hpp"

#include <algorithm>
#include <vector>

namespace zelk::files {

Result<void, IoError> hash_file_prefix(blake3::Hasher& hasher, native::File& file, std::uint64_t n) {
  // Reading starts at the file's current position, so callers seek first. The buffer is never
  // larger than `n`.
  if (n == 0) return {};
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(n, kBlockSize));
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    auto got = file.read(std::span(buffer).first(want));
    if (!got) return fail(got.error());
    // A file shorter than `n` fails rather than hashing fewer bytes.
    if (*got == 0) return fail(IoError::unexpected_eof());
    hasher.update(std::span<const std::uint8_t>(buffer).first(*got));
    n -= *got;
  }
  return {};
}

std::string blake3_hex(const blake3::Hasher& hasher) { return blake3::to_hex(hasher.finalize()); }

std::string too_large_text(std::uint64_t size) {
  return "more bytes arrived than the announced size of " + std::to_string(size) + " bytes";
}

std::string offset_past_size_text(std::uint64_t offset, std::uint64_t size) {
  return "the transfer resumes at byte " + std::to_string(offset) + ", past the announced size of " +
         std::to_string(size) + " bytes";
}

namespace xfer {

Result<IncomingFile, FilesError> open_part_file(const FileRoots& roots, std::string target, std::uint64_t offset,
                                                bool replace) {
  IncomingFile in;
  in.part = target + std::string(kPartSuffix);
  in.target = std::move(target);
  in.replace = replace;
  auto file = native::open_part(roots, in.part, offset == 0);
  if (!file) return fail(std::move(file.error()));
  in.file = std::move(*file);
  auto id = in.file.identity();
  if (!id) return fail(FilesError(id.error()));
  in.identity = *id;
  if (offset > 0) {
    auto meta = in.file.metadata();
    if (!meta) return fail(FilesError(meta.error()));
    // Resuming: a part shorter than the offset fails as changed. A longer one is cut back to the
    // offset and its first `offset` bytes are hashed again. That leaves the position at `offset`;
    // at 3 MiB this takes three full reads.
    if (meta->size < offset) return fail(FilesError(FilesError::Changed{}));
    if (auto r = in.file.set_size(offset); !r) return fail(FilesError(r.error()));
    if (auto r = in.file.seek(0); !r) return fail(FilesError(r.error()));
    if (auto r = hash_file_prefix(in.hasher, in.file, offset); !r) return fail(FilesError(r.error()));
  }
  in.written = offset;
  return in;
}

Result<void, FilesError> write_chunk(std::span<const std::uint8_t> payload, IncomingSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.file) return fail(FilesError(FilesError::Dropped{}));
  if (payload.empty()) return {};
  // The room left is clamped at zero: with size 100 and written 90, a 20-byte payload fails.
  if (payload.size() > slot.file->size - std::min(slot.file->written, slot.file->size)) {
    return fail(FilesError(FilesError::Limit{too_large_text(slot.file->size)}));
  }
  if (auto r = slot.file->file.write_all(payload); !r) return fail(FilesError(r.error()));
  // The disk takes the bytes while the rest arrives: the flush at the end
  // then waits for little.
  slot.file->file.start_writeback(slot.file->written, payload.size());
  slot.file->hasher.update(payload);
  slot.file->written += payload.size();
  if (slot.file->claim) slot.file->claim->used(payload.size());
  return {};
}

Result<IncomingFile, FilesError> finish_receive(std::string_view expected, IncomingSlot& slot) {
  std::optional<IncomingFile> taken;
  {
    std::lock_guard lock(slot.mutex);
    // Once swapped out under the lock, any later `write_chunk` finds the slot empty and gets
    // `Dropped`.
    taken.swap(slot.file);
  }
  if (!taken) return fail(FilesError(FilesError::Dropped{}));
  if (auto flushed = taken->file.flush(); !flushed) return fail(FilesError(flushed.error()));
  // Exact text: upper-case digits or another length never match.
  if (blake3_hex(taken->hasher) != expected) return fail(FilesError(FilesError::Mismatch{}));
  return std::move(*taken);
}

}  // namespace xfer
}  // namespace zelk::files
