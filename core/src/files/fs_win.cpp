/*
 * Runs file operations for a hosted session under the identity of the user at the console.
 * FilesContext keeps the roots of the current console user and the space that open receives have
 * claimed on each volume. Each fs_win step goes through as_signed_in_user, which checks the grant,
 * gets the roots, impersonates the roots' user when they name one, runs the step and then reverts.
 * prepare_receive opens a part file after refusing part-file names, occupied targets and files too
 * large for the free space. commit_part_file moves that part file onto the target only while it is
 * still the same file.
 */
#include "files/fs_win.hpp"

#include <algorithm>

#include "files/path.hpp"
#include "logging/log.hpp"

namespace zelk::files {

RootsSource RootsSource::platform() { return RootsSource{native::console_user_key, native::compute_roots}; }

FilesContext::FilesContext(std::shared_ptr<std::atomic<bool>> files_allowed, runtime::BlockingPool pool,
                           RootsSource source)
    : files_allowed_(std::move(files_allowed)), pool_(std::move(pool)), source_(std::move(source)) {}

Result<std::shared_ptr<const FileRoots>, FilesError> FilesContext::roots() {
  // Asked every time: the roots (and the identity in them) must belong to
  // whoever is at the console now, not to whoever was when they were made.
  auto who = source_.console_user();
  // The source's error, such as NoUser, is logged and passed on unchanged.
  if (!who) {
    log::info("zelk_remote_core::files", "files not available yet", {log::display("error", who.error().text())});
    return fail(std::move(who.error()));
  }
  {
    std::lock_guard lock(mutex_);
    // A cache hit needs only an equal user key. The lock is released before compute, which blocks.
    if (roots_ && roots_->user_key == *who) return roots_;
  }
  auto computed = source_.compute();
  if (!computed) {
    log::info("zelk_remote_core::files", "files not available yet", {log::display("error", computed.error().text())});
    return fail(std::move(computed.error()));
  }
  // The console user can change between the two calls. Roots computed for someone else are refused
  // as NoUser and are not cached.
  if (computed->user_key != *who) return fail(FilesError(FilesError::NoUser{}));
  auto fresh = std::make_shared<const FileRoots>(std::move(*computed));
  std::lock_guard lock(mutex_);
  // Another thread may have stored roots for the same user while this one was computing; the
  // stored copy is kept, so callers share one object.
  if (!roots_ || roots_->user_key != fresh->user_key) roots_ = std::move(fresh);
  return roots_;
}

std::shared_ptr<SpaceClaim> FilesContext::claim_space(std::uint64_t volume, std::uint64_t bytes, std::uint64_t free) {
  std::lock_guard lock(claims_mutex_);
  // A claim whose IncomingFile is gone has expired. Dropping it here frees its bytes for later
  // claims.
  std::erase_if(claims_, [](const std::weak_ptr<SpaceClaim>& c) { return c.expired(); });
  std::uint64_t needed = bytes;
  for (const auto& weak : claims_) {
    auto claim = weak.lock();
    // Adds what each live claim on the same volume still needs. The min stops the sum at
    // UINT64_MAX instead of letting it wrap around to a small number that would fit.
    if (claim && claim->volume == volume) needed += std::min(claim->left.load(), UINT64_MAX - needed);
  }
  // Example: free 100, one live claim on the volume with 60 left, and a request for 50 gives
  // needed 110, which is more than 100, so the request is refused.
  if (needed > free) return nullptr;
  auto claim = std::make_shared<SpaceClaim>();
  claim->volume = volume;
  claim->left = bytes;
  claims_.push_back(claim);
  return claim;
}

namespace fs_win {

namespace {

const std::string kPartReplaced = "the part file was replaced by another file; nothing was saved";

// A receive may not name a file as one of its own part files: its commit
// would move that file over another receive's part file.
bool part_file_name(std::string_view name) {
  // Only A–Z in the name are folded to lower case; the name's tail is then compared byte by byte
  // with kPartSuffix.
  if (name.size() < kPartSuffix.size()) return false;
  const auto tail = name.substr(name.size() - kPartSuffix.size());
  return std::equal(tail.begin(), tail.end(), kPartSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

Result<void, FilesError> as_signed_in_user(FilesContext& context, bool check_grant,
                                           const std::function<Result<void, FilesError>(const FileRoots&)>& operation) {
  // With check_grant false the grant is not consulted, so delete_part_file runs even when files
  // are not allowed.
  if (check_grant && !context.files_allowed()) return fail(FilesError(FilesError::FilesKept{}));
  auto roots = context.roots();
  if (!roots) return fail(std::move(roots.error()));
  const FileRoots& r = **roots;
  // Roots without a user run the operation under the thread's own identity.
  if (!r.user) return operation(r);
  // When impersonation fails the operation never runs, and that failure is returned.
  if (auto as_user = native::impersonate(*r.user); !as_user) return as_user;
  auto result = operation(r);
  // A failed revert does not change the outcome: the operation's result is still returned and the
  // failure is only logged.
  if (auto back = native::revert(*r.user); !back) {
    log::error("zelk_remote_core::files::fs_win", "thread still impersonates the signed-in user",
               {log::display("error", back.error())});
  }
  return result;
}

Result<std::vector<FileEntry>, FilesError> list_folder(FilesContext& context, std::string_view path) {
  std::vector<FileEntry> out;
  auto r = as_signed_in_user(context, true, [&](const FileRoots& roots) -> Result<void, FilesError> {
    auto entries = read_folder_entries(path, roots);
    if (!entries) return fail(std::move(entries.error()));
    out = std::move(*entries);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<SourceFile, FilesError> open_source_file(FilesContext& context, std::string_view path) {
  std::optional<SourceFile> out;
  auto r = as_signed_in_user(context, true, [&](const FileRoots& roots) -> Result<void, FilesError> {
    auto file = open_readable_file(path, roots);
    if (!file) return fail(std::move(file.error()));
    out = std::move(*file);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  // out is always set here, because the lambda reports success only after assigning it.
  return std::move(*out);
}

Result<IncomingFile, FilesError> prepare_receive(FilesContext& context, std::string_view path, std::uint64_t size,
                                                 std::uint64_t offset, bool replace) {
  // The part file's prefix counts as received: past the size, the digest of
  // more than the viewer announced would be committed.
  if (offset > size) return fail(FilesError(FilesError::Limit{offset_past_size_text(offset, size)}));
  std::optional<IncomingFile> out;
  auto r = as_signed_in_user(context, true, [&](const FileRoots& roots) -> Result<void, FilesError> {
    // A relative path lands under the user's downloads folder: it is joined to roots.downloads
    // before parsing.
    const std::string text = is_absolute_path(path) ? std::string(path) : join_path(roots.downloads, path);
    auto target = parse_path(roots, text);
    if (!target) return fail(std::move(target.error()));
    if (part_file_name(last_component(*target))) return fail(FilesError(PathRefusal::PartFileName));
    // An existing folder is always refused, and an existing file is refused when replace is false.
    // A failed metadata read, for example because nothing is there, lets the receive go on.
    if (auto meta = native::metadata(roots, *target, true); meta) {
      if (meta->dir || !replace) return fail(FilesError(FilesError::AlreadyThere{}));
    }
    auto parent = split_full_path(*target);
    std::shared_ptr<SpaceClaim> claim;
    // Dropping the last name leaves the parent folder, whose missing folders are created. A target
    // with no names skips both the folder creation and the space check.
    if (parent && !parent->names.empty()) {
      parent->names.pop_back();
      if (auto made = native::create_folders(roots, parent->text()); !made) return fail(FilesError(made.error()));
      // The viewer names the size: a file that cannot fit beside the other
      // files being received onto the same volume is refused before a byte
      // is written.
      auto free = native::free_space(roots, parent->text());
      auto volume = native::identity(roots, parent->text());
      // When either the free space or the volume identity cannot be read, no claim is made and the
      // size goes unchecked.
      if (free && volume) {
        // Only the bytes still to come are claimed: size 1000 at offset 400 claims 600, and offset
        // equal to size claims 0.
        claim = context.claim_space(volume->volume, size > offset ? size - offset : 0, *free);
        if (!claim) return fail(FilesError(IoError{IoError::Kind::StorageFull, {}}));
      }
    }
    auto in = xfer::open_part_file(roots, std::move(*target), offset, replace);
    if (!in) return fail(std::move(in.error()));
    in->size = size;
    // The claim travels with the IncomingFile, so its bytes stay counted until that file is
    // dropped.
    in->claim = std::move(claim);
    out = std::move(*in);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return std::move(*out);
}

Result<void, FilesError> commit_part_file(FilesContext& context, IncomingFile& received) {
  auto r = as_signed_in_user(context, true, [&](const FileRoots& roots) -> Result<void, FilesError> {
    // Compared while the part file is open: once closed and deleted, its
    // number could be given to a file put at the part path meanwhile.
    auto now = native::identity(roots, received.part);
    if (!now) return fail(FilesError(now.error()));
    auto held = received.file.identity();
    if (!held) return fail(FilesError(held.error()));
    // Three identities must agree: the file now at the part path, the handle held open, and the
    // identity recorded when the part file was opened.
    if (*now != *held || *held != received.identity) return fail(FilesError(FilesError::Limit{kPartReplaced}));
    received.file.close();
    // Without replace, the rename's own error is returned when something appeared at the target
    // meanwhile.
    if (!received.replace) return native::rename_no_replace(roots, received.part, received.target);
    if (auto moved = native::rename_replace(roots, received.part, received.target); !moved) {
      return fail(FilesError(moved.error()));
    }
    return {};
  });
  // Closing again here covers the failures that return before the close inside the lambda: the
  // grant, the roots, impersonation and the identity checks.
  received.file.close();
  return r;
}

Result<void, FilesError> delete_part_file(FilesContext& context, const std::string& part) {
  return as_signed_in_user(context, false, [&](const FileRoots& roots) -> Result<void, FilesError> {
    if (auto removed = native::remove_file(roots, part); !removed) return fail(FilesError(removed.error()));
    return {};
  });
}

}  // namespace fs_win

std::vector<FileEntry> root_entries(const FileRoots& roots) {
  std::vector<FileEntry> out;
  auto add = [&](const std::string& root) {
    auto meta = native::metadata(roots, root, true);
    if (!meta) return;
    // Folders report size 0. A root whose metadata cannot be read is left out rather than failing
    // the listing.
    out.push_back(FileEntry{root, meta->dir, meta->dir ? 0 : meta->size, meta->modified_ms, false});
  };
  for (const auto& drive : roots.drives) add(drive);
  for (const auto& folder : roots.known_folders) add(folder);
  return out;
}

Result<std::vector<FileEntry>, FilesError> read_folder_entries(std::string_view path, const FileRoots& roots) {
  // The empty path lists the drives first, then the known folders.
  if (path.empty()) return root_entries(roots);
  auto resolved = parse_path(roots, path);
  if (!resolved) return fail(std::move(resolved.error()));
  auto meta = native::metadata(roots, *resolved, true);
  // A path that cannot be read and one that is not a folder both report NotAFolder.
  if (!meta || !meta->dir) return fail(FilesError(FilesError::NotAFolder{}));
  auto entries = native::read_folder(roots, *resolved);
  if (!entries) return fail(FilesError(entries.error()));
  return std::move(*entries);
}

Result<SourceFile, FilesError> open_readable_file(std::string_view path, const FileRoots& roots) {
  auto resolved = parse_path(roots, path);
  if (!resolved) return fail(std::move(resolved.error()));
  auto file = native::open_read(roots, *resolved);
  if (!file) return fail(FilesError(file.error()));
  auto meta = file->metadata();
  if (!meta) return fail(FilesError(meta.error()));
  // Checked on the opened handle rather than the path, so the file that is sent is the one that
  // was checked. Entries that are dir, name_surrogate or special are all refused as NotAFile.
  if (meta->dir || meta->name_surrogate || meta->special) return fail(FilesError(FilesError::NotAFile{}));
  auto stamp = file->modified_stamp();
  if (!stamp) return fail(FilesError(stamp.error()));
  return SourceFile{std::move(*resolved), std::move(*file), meta->size, *stamp};
}

}  // namespace zelk::files
