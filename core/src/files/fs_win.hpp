// File operations as the user signed in at the console: the session's files
// context, the wrapper that checks the grant, works out the roots and takes
// on the user's identity around one operation, and the five steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/error.hpp"
#include "files/messages.hpp"
#include "files/native.hpp"
#include "files/receive.hpp"
#include "files/roots.hpp"
#include "runtime/runtime.hpp"

namespace zelk::files {

// Where the roots come from: the platform (native::console_user_key and
// native::compute_roots), or a test's folders.
struct RootsSource {
  std::function<Result<std::string, FilesError>()> console_user;
  std::function<Result<FileRoots, FilesError>()> compute;

  static RootsSource platform();
};

// One per hosted session, shared by its files tasks, their blocking steps
// and the sending tasks. Thread-safe.
class FilesContext {
 public:
  FilesContext(std::shared_ptr<std::atomic<bool>> files_allowed, runtime::BlockingPool pool,
               RootsSource source = RootsSource::platform());

  bool files_allowed() const { return files_allowed_->load(std::memory_order_relaxed); }
  const runtime::BlockingPool& pool() const { return pool_; }

  // The roots of the user at the console now: kept while the same user
  // stays signed in, worked out again when another one signs in. Blocking.
  Result<std::shared_ptr<const FileRoots>, FilesError> roots();

  // Claims `bytes` on `volume` when they fit in `free` beside what the open
  // receives there still need; nothing when they do not. The claim lasts as
  // long as the returned pointer.
  std::shared_ptr<SpaceClaim> claim_space(std::uint64_t volume, std::uint64_t bytes, std::uint64_t free);

 private:
  std::shared_ptr<std::atomic<bool>> files_allowed_;
  runtime::BlockingPool pool_;
  RootsSource source_;
  std::mutex mutex_;  // guards roots_
  std::shared_ptr<const FileRoots> roots_;
  std::mutex claims_mutex_;
  std::vector<std::weak_ptr<SpaceClaim>> claims_;
};

using FilesContextHandle = std::shared_ptr<FilesContext>;

// A file opened for sending.
struct SourceFile {
  std::string path;
  native::File file;
  std::uint64_t size = 0;
  std::int64_t stamp = 0;  // last-write time at opening
};

namespace fs_win {

// Runs `operation(roots)` as the signed-in user; `check_grant` false only
// for deleting part files.
Result<void, FilesError> as_signed_in_user(FilesContext& context, bool check_grant,
                                           const std::function<Result<void, FilesError>(const FileRoots&)>& operation);

Result<std::vector<FileEntry>, FilesError> list_folder(FilesContext& context, std::string_view path);
Result<SourceFile, FilesError> open_source_file(FilesContext& context, std::string_view path);
// `size` is the whole file's announced size: refused when the rest does not
// fit in the free space.
Result<IncomingFile, FilesError> prepare_receive(FilesContext& context, std::string_view path, std::uint64_t size,
                                                 std::uint64_t offset, bool replace);
// Closes the received part file and moves it onto the target; with
// `replace` false, only when nothing appeared there meanwhile. Nothing moves
// unless the part path still names the file the receive holds open and wrote.
Result<void, FilesError> commit_part_file(FilesContext& context, IncomingFile& received);
Result<void, FilesError> delete_part_file(FilesContext& context, const std::string& part);

}  // namespace fs_win

// The listing of one folder, or of the roots for "".
Result<std::vector<FileEntry>, FilesError> read_folder_entries(std::string_view path, const FileRoots& roots);
std::vector<FileEntry> root_entries(const FileRoots& roots);
Result<SourceFile, FilesError> open_readable_file(std::string_view path, const FileRoots& roots);

}  // namespace zelk::files
