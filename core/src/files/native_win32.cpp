// Windows side of the file operations: the W functions on the viewer's
// Windows paths, the console user's token for impersonation.
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <cwchar>

#include "files/native.hpp"
#include "files/path.hpp"
#include "system/console.hpp"
#include "system/win.hpp"
#include "system/win32_support.hpp"

namespace zelk::files::native {

namespace {

using system::win32::narrow;
using system::win32::UniqueHandle;
using system::win32::wide;

// The Unix epoch expressed as a FILETIME count of 100-nanosecond ticks.
constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;

// Three families of codes map to kinds that callers can test. Any other code becomes Other, with
// the system's message (trailing spaces and line breaks trimmed) followed by " (os error N)".
IoError io_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return IoError{IoError::Kind::NotFound, {}};
    case ERROR_ACCESS_DENIED: return IoError{IoError::Kind::PermissionDenied, {}};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return IoError{IoError::Kind::StorageFull, {}};
    default: break;
  }
  std::string message = system::win32::message_for(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\r' || message.back() == '\n')) {
    message.pop_back();
  }
  return IoError::other(fmt::format("{} (os error {})", message, code));
}
IoError last_io_error() { return io_error(::GetLastError()); }

FilesError os_failure(DWORD code) { return FilesError(FilesError::Os{system::win32::hresult_error(code).text()}); }

std::uint64_t to_ms(const FILETIME& t) {
  const std::uint64_t v = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // The signed cast also clamps values at or above 2^63. Example: kUnixEpoch plus 15000000 ticks
  // gives 15000000 / 10000 = 1500 ms.
  if (static_cast<std::int64_t>(v) < static_cast<std::int64_t>(kUnixEpoch)) return 0;
  return (v - kUnixEpoch) / 10'000;
}

// Only name-surrogate tags (symbolic links, junctions) count as links; other reparse points, such
// as cloud placeholders, stay ordinary files.
bool name_surrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Result<Metadata, IoError> handle_metadata(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_io_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // When the tag cannot be read, the file is taken as no link. special is never set on this side.
  const bool has_tag = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
  Metadata m;
  m.name_surrogate = has_tag && name_surrogate(tag.FileAttributes, tag.ReparseTag);
  m.dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !m.name_surrogate;
  m.size = m.dir ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  m.modified_ms = to_ms(info.ftLastWriteTime);
  m.hidden = (info.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  return m;
}

Result<FileIdentity, IoError> handle_identity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_io_error());
  // The 32-bit volume serial and the 64-bit file index, built from its two halves.
  return FileIdentity{info.dwVolumeSerialNumber,
                      static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

// Opens a path with no access rights, as folders open too.
UniqueHandle open_any(std::string_view path, bool follow) {
  // With full sharing and no access rights, the open does not clash with other openers.
  // FILE_FLAG_BACKUP_SEMANTICS lets folders open; without `follow`, FILE_FLAG_OPEN_REPARSE_POINT
  // opens the link itself.
  return UniqueHandle(::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
}

std::string known_folder(const KNOWNFOLDERID& id, HANDLE token) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, token, &raw);
  // An empty string means the folder could not be found; callers test for it. A null token asks
  // for the current user's folder.
  std::string out = SUCCEEDED(hr) && raw ? narrow(raw) : std::string();
  ::CoTaskMemFree(raw);
  return out;
}

// wtsapi32 and userenv are reached at run time: only the agent, running as
// the system account, needs them.
template <class F>
F system_function(const wchar_t* dll, const char* name) {
  // The module is never freed, so the returned pointer stays valid; a missing DLL or function
  // gives null. Callers keep the result in a static, so the lookup happens once.
  HMODULE module = ::LoadLibraryW(dll);
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name))) : nullptr;
}

Result<std::string, FilesError> sid_text_of_token(HANDLE token) {
  DWORD length = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::vector<std::uint8_t> buffer(length);
  if (length == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
    return fail(os_failure(::GetLastError()));
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(os_failure(::GetLastError()));
  }
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The console user's primary token, when the process is the system account.
Result<UniqueHandle, FilesError> console_token() {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  // 0xFFFFFFFF means no session is attached to the console.
  if (session == 0xFFFFFFFF) return fail(FilesError(FilesError::NoUser{}));
  using QueryToken = BOOL(WINAPI*)(ULONG, PHANDLE);
  static const auto query = system_function<QueryToken>(L"wtsapi32.dll", "WTSQueryUserToken");
  HANDLE token = nullptr;
  // WTSQueryUserToken works only for the system account; any failure, including a missing
  // function, is reported as NoUser.
  if (!query || !query(session, &token)) return fail(FilesError(FilesError::NoUser{}));
  return UniqueHandle(token);
}

}  // namespace

// The roots go unused on Windows: the paths are already native.
Result<Metadata, IoError> metadata(const FileRoots&, std::string_view path, bool follow) {
  auto h = open_any(path, follow);
  if (!h) return fail(last_io_error());
  return handle_metadata(h.get());
}

Result<FileIdentity, IoError> identity(const FileRoots&, std::string_view path) {
  auto h = open_any(path, false);
  if (!h) return fail(last_io_error());
  return handle_identity(h.get());
}

Result<std::string, FilesError> canonical_path(const FileRoots&, std::string_view path) {
  auto h = open_any(path, true);
  if (!h) return fail(FilesError(last_io_error()));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small, the call returns the size needed with the terminator, and the
    // loop grows the buffer and retries. Otherwise it returns the length without the terminator.
    // Example: 300 against MAX_PATH gives a 301-wide buffer, then a smaller result trims it.
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(FilesError(last_io_error()));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  std::string out = narrow(buffer);
  // "\\?\UNC\server\share" becomes "\\server\share", which names no drive. "\\?\C:\x" becomes
  // "C:\x".
  if (out.starts_with("\\\\?\\UNC\\")) out = "\\\\" + out.substr(8);  // a share: off the fixed drives
  else if (out.starts_with("\\\\?\\")) out = out.substr(4);
  return out;
}

Result<std::vector<FileEntry>, IoError> read_folder(const FileRoots&, std::string_view path) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = wide(join_path(path, "*"));
  // FindExInfoBasic skips 8.3 short names. Even an empty folder yields "." and "..", so the open
  // fails only on a real error.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return fail(last_io_error());
  std::vector<FileEntry> out;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    // For a reparse point, dwReserved0 holds its tag.
    const bool link = name_surrogate(data.dwFileAttributes, data.dwReserved0);
    const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    out.push_back(FileEntry{narrow(name), dir,
                            dir ? 0 : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow),
                            to_ms(data.ftLastWriteTime), (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return out;
}

void File::close() {
  if (handle_ != -1) ::CloseHandle(handle_of(std::exchange(handle_, -1)));
}

Result<Metadata, IoError> File::metadata() const { return handle_metadata(handle_of(handle_)); }

Result<FileIdentity, IoError> File::identity() const { return handle_identity(handle_of(handle_)); }

Result<std::int64_t, IoError> File::modified_stamp() const {
  FILETIME written{};
  if (!::GetFileTime(handle_of(handle_), nullptr, nullptr, &written)) return fail(last_io_error());
  // Raw FILETIME ticks, not milliseconds; the value is only compared for change.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
}

Result<std::size_t, IoError> File::read(std::span<std::uint8_t> out) {
  DWORD n = 0;
  // ReadFile takes a DWORD count, so one call reads at most 1 GiB; a larger buffer simply gets a
  // short read.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!::ReadFile(handle_of(handle_), out.data(), want, &n, nullptr)) return fail(last_io_error());
  return n;
}

Result<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    // Each round writes at most 1 GiB, and the loop carries on from where the last write stopped.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle_of(handle_), bytes.data(), want, &n, nullptr)) return fail(last_io_error());
    if (n == 0) return fail(IoError::other("failed to write whole buffer"));
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<void, IoError> File::seek(std::uint64_t position) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(position);
  if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) return fail(last_io_error());
  return {};
}

Result<void, IoError> File::set_size(std::uint64_t size) {
  // Moves the position to `size` and ends the file there, so the position is left at `size`.
  if (auto moved = seek(size); !moved) return moved;
  if (!::SetEndOfFile(handle_of(handle_))) return fail(last_io_error());
  return {};
}

// The system's lazy writer already writes a file out while it is written.
void File::start_writeback(std::uint64_t, std::uint64_t) {}

Result<void, IoError> File::flush() {
  if (!::FlushFileBuffers(handle_of(handle_))) return fail(last_io_error());
  return {};
}

Result<File, IoError> open_read(const FileRoots&, std::string_view path) {
  // Others may still write, move or delete the file while it is sent; the
  // sending task notices a change. Folders do not open this way.
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_io_error());
  return File(reinterpret_cast<std::intptr_t>(h));
}

Result<File, FilesError> open_part(const FileRoots& roots, std::string_view path, bool truncate) {
  // No write sharing: the digest must cover the file as written, by this
  // transfer alone. A reparse point in the part file's place is opened
  // itself, never followed: a link or junction there would send the bytes
  // elsewhere.
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return fail(FilesError(FilesError::Limit{"another transfer is writing this file"}));
    // A junction is a folder and does not open as a file.
    if (auto m = metadata(roots, path, false); m && m->name_surrogate) return fail(FilesError(part_is_link()));
    return fail(FilesError(io_error(code)));
  }
  File file(reinterpret_cast<std::intptr_t>(h));
  // Other reparse points (cloud placeholders, deduplicated files) are files.
  auto meta = file.metadata();
  if (!meta) return fail(FilesError(meta.error()));
  // A symbolic link to a file opens as itself here, and the name-surrogate flag catches it.
  if (meta->name_surrogate) return fail(FilesError(part_is_link()));
  if (truncate) {
    if (auto cut = file.set_size(0); !cut) return fail(FilesError(cut.error()));
  }
  return file;
}

Result<void, IoError> create_folders(const FileRoots&, std::string_view path) {
  auto full = split_full_path(path);
  if (!full) return fail(IoError{IoError::Kind::NotFound, {}});
  // The drive root is never created. The prefix grows by one name each round: C:\a\b tries C:\a,
  // then C:\a\b; an existing folder counts as success.
  FullPath at{full->drive, {}};
  for (const auto& name : full->names) {
    at.names.push_back(name);
    if (!::CreateDirectoryW(wide(at.text()).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(last_io_error());
    }
  }
  return {};
}

Result<void, FilesError> rename_no_replace(const FileRoots&, std::string_view from, std::string_view to) {
  // Without MOVEFILE_REPLACE_EXISTING, the move fails when `to` exists. MOVEFILE_WRITE_THROUGH
  // returns only once the move is on the disk.
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return fail(FilesError(FilesError::AlreadyThere{}));
    return fail(FilesError(io_error(code)));
  }
  return {};
}

Result<void, IoError> rename_replace(const FileRoots&, std::string_view from, std::string_view to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_io_error());
  }
  return {};
}

Result<void, IoError> remove_file(const FileRoots&, std::string_view path) {
  if (!::DeleteFileW(wide(path).c_str())) return fail(last_io_error());
  return {};
}

Result<std::uint64_t, IoError> free_space(const FileRoots&, std::string_view folder) {
  ULARGE_INTEGER available{};
  // The first out value is the space free to the caller, after any disk quota.
  if (!::GetDiskFreeSpaceExW(wide(folder).c_str(), &available, nullptr, nullptr)) return fail(last_io_error());
  return available.QuadPart;
}

Result<std::string, FilesError> console_user_key() {
  auto system_account = system::win::is_local_system();
  if (!system_account) return fail(FilesError(FilesError::Os{system_account.error().text()}));
  // Outside the system account the key is the process's own user; under it, the console user's.
  // Both are SID text, compared against user_key.
  if (!*system_account) {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return fail(os_failure(::GetLastError()));
    UniqueHandle token(own);
    return sid_text_of_token(token.get());
  }
  auto token = console_token();
  if (!token) return fail(std::move(token.error()));
  return sid_text_of_token(token->get());
}

Result<FileRoots, FilesError> compute_roots() {
  FileRoots roots;
  // The key is computed first, so a system account with no console user fails before any folder is
  // looked up.
  auto key = console_user_key();
  if (!key) return fail(std::move(key.error()));
  roots.user_key = *key;
  auto system_account = system::win::is_local_system();
  if (!system_account) return fail(FilesError(FilesError::Os{system_account.error().text()}));
  HANDLE token = nullptr;
  if (*system_account) {
    auto console = console_token();
    if (!console) return fail(std::move(console.error()));
    using ProfileDir = BOOL(WINAPI*)(HANDLE, LPWSTR, LPDWORD);
    static const auto profile_dir = system_function<ProfileDir>(L"userenv.dll", "GetUserProfileDirectoryW");
    DWORD length = 0;
    if (!profile_dir) return fail(FilesError(FilesError::NoUser{}));
    // This first call only reports the length needed. wcslen then cuts the text at the terminator
    // the second call wrote.
    profile_dir(console->get(), nullptr, &length);
    std::wstring text(length, L'\0');
    if (length == 0 || !profile_dir(console->get(), text.data(), &length)) return fail(FilesError(FilesError::NoUser{}));
    text.resize(std::wcslen(text.c_str()));
    if (text.empty()) return fail(FilesError(FilesError::NoUser{}));
    roots.profile = narrow(text);
    token = console->get();
    // The token moves into the shared_ptr, which closes it when the last UserIdentity copy goes.
    // The raw `token` kept above stays valid for the known-folder lookups below because of that
    // ownership. uid and gid are zero, being unused here.
    roots.user = UserIdentity{std::shared_ptr<void>(console->release(), [](void* h) { ::CloseHandle(h); }), 0, 0, {}};
  } else {
    const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
    if (!profile || !*profile) return fail(FilesError(FilesError::NoUser{}));
    roots.profile = narrow(profile);
  }
  roots.downloads = known_folder(FOLDERID_Downloads, token);
  // Downloads falls back to the profile's Downloads folder when the known folder is not found.
  if (roots.downloads.empty()) roots.downloads = join_path(roots.profile, "Downloads");
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Downloads}) {
    const auto folder = known_folder(*id, token);
    if (folder.empty()) continue;
    if (auto m = metadata(roots, folder, true); m && m->dir) roots.known_folders.push_back(folder);
  }
  const DWORD drives = ::GetLogicalDrives();
  // Bit i of the mask is drive letter 'A' + i; only fixed drives are kept, so removable, network
  // and optical drives never appear.
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const std::string root{static_cast<char>('A' + i), ':', '\\'};
    if (::GetDriveTypeW(wide(root).c_str()) == DRIVE_FIXED) roots.drives.push_back(root);
  }
  for (const KNOWNFOLDERID* id : {&FOLDERID_Windows, &FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramData}) {
    // These folders are machine-wide, so they are asked for with a null token; a folder that is
    // not found is simply not protected.
    if (auto folder = known_folder(*id, nullptr); !folder.empty()) roots.protected_folders.push_back(folder);
  }
  if (auto folder = known_folder(FOLDERID_UserProfiles, nullptr); !folder.empty()) roots.user_profiles = folder;
  if (auto folder = known_folder(FOLDERID_Public, nullptr); !folder.empty()) roots.public_folder = folder;
  return roots;
}

Result<void, FilesError> impersonate(const UserIdentity& user) {
  // Only the calling thread takes on the console user's token, and it stays that way until revert.
  if (!::ImpersonateLoggedOnUser(static_cast<HANDLE>(user.token.get()))) return fail(os_failure(::GetLastError()));
  return {};
}

Result<void, std::string> revert(const UserIdentity&) {
  // RevertToSelf ends this thread's impersonation; the user argument is not needed for that.
  if (!::RevertToSelf()) return fail(system::win32::last_hresult_error().text());
  return {};
}

}  // namespace zelk::files::native
