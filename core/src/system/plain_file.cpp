// What the platform sides of plain files share.
#include "system/plain_file.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace zelk::system::plain_file {
namespace {

// The system codes the refusals carry, so that they read like the system's
// own errors: ERROR_BAD_FILE_TYPE, ERROR_CANT_RESOLVE_FILENAME,
// ERROR_FILE_TOO_LARGE and ERROR_ACCESS_DENIED on Windows.
#ifdef _WIN32
constexpr int kNotRegularCode = 222;
constexpr int kLinkCode = 1921;
constexpr int kTooLargeCode = 223;
constexpr int kNotOursCode = 5;
#else
constexpr int kNotRegularCode = EINVAL;
constexpr int kLinkCode = ELOOP;
constexpr int kTooLargeCode = EFBIG;
constexpr int kNotOursCode = EPERM;
#endif

// How much one read takes; a store or crash file fits in a few.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

OsError not_a_regular_file() { return OsError{kNotRegularCode, "not a regular file"}; }

OsError link_refused() { return OsError{kLinkCode, "a symbolic link, which is not followed"}; }

OsError not_ours() {
  return OsError{kNotOursCode, "the file belongs to another account or has a second name, so it is not written"};
}

OsError too_large(std::uint64_t max_bytes) {
  return OsError{kTooLargeCode, fmt::format("larger than {} bytes, the most this file may hold", max_bytes)};
}

bool is_too_large(const OsError& error) { return error.code == kTooLargeCode; }

Result<std::string, OsError> read_all(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
  auto file = open_regular(path, links);
  if (!file) return fail(std::move(file.error()));
  // The size is only a first look: the file may grow while it is read.
  auto size = file->size();
  if (!size) return fail(std::move(size.error()));
  if (*size > max_bytes) return fail(too_large(max_bytes));
  std::string text;
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kReadChunkBytes);
    auto n = file->read_at(at, std::span(text.data() + at, kReadChunkBytes));
    if (!n) return fail(std::move(n.error()));
    text.resize(at + *n);
    if (text.size() > max_bytes) return fail(too_large(max_bytes));
    if (*n == 0) return text;
  }
}

Result<void, OsError> replace_whole(const std::filesystem::path& path, const std::filesystem::path& temp,
                                    std::string_view bytes) {
  // A temporary file left by a write that was killed goes first; the new one
  // is created exclusively, so a link put in its place is never followed.
  if (auto removed = remove_file(temp); !removed) return removed;
  auto written = [&]() -> Result<void, OsError> {
    auto file = create_new(temp);
    if (!file) return fail(std::move(file.error()));
    if (auto w = file->write_all(bytes); !w) return w;
    return file->sync();
  }();  // written, on the disk and closed before the rename
  if (written) written = rename_over(temp, path);
  if (!written) {
    (void)remove_file(temp);
    return written;
  }
  return sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace zelk::system::plain_file
