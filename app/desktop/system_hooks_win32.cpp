// The interface's system actions on Windows: the common file-open dialog,
// the elevated set-up through ShellExecuteExW "runas", the restart, and the
// Windows 7 code-signing support check.
// Asio before the system headers: it must see WinSock 2 first.
#include "desktop/run.hpp"
#include "desktop/pe_signature.hpp"
#include "logging/log.hpp"
#include "system/win32_support.hpp"

#include <windows.h>

#include <shellapi.h>
#include <shobjidl.h>
#include <softpub.h>
#include <wintrust.h>

#include <thread>


namespace zelk::desktop {
namespace {

using system::win32::narrow;
using system::win32::wide;

// Uses a 32768-character buffer; a result that fills the whole buffer may be cut short and is
// treated as a failure.
Result<std::wstring> own_path() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return fail(Error(system::win32::last_os_error()));
  path.resize(n);
  return path;
}

// An HRESULT is wrapped as an OS error by its bit pattern.
Error hresult(HRESULT hr) { return Error(system::win32::os_error(static_cast<std::uint32_t>(hr))); }

Result<std::vector<std::string>> show_open_files_dialog(const std::wstring& title) {
  // COM is set up on this thread as a single-threaded apartment, and uninit undoes it on every
  // return after success.
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return fail(hresult(hr));
  struct Uninit {
    ~Uninit() { ::CoUninitialize(); }
  } uninit;
  IFileOpenDialog* dialog = nullptr;
  hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                          reinterpret_cast<void**>(&dialog));
  // A success that leaves the pointer null is reported as E_POINTER.
  if (FAILED(hr) || !dialog) return fail(hresult(FAILED(hr) ? hr : E_POINTER));
  // Each Release holds one reference. Destructors run in reverse order, so each item and then the
  // item array are released before the dialog, and all of them before CoUninitialize.
  struct Release {
    IUnknown* p;
    ~Release() { p->Release(); }
  } release{dialog};
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(hr = dialog->GetOptions(&options))) return fail(hresult(hr));
  // Adds to the dialog's existing options: file-system paths only, several files at once, and each
  // file must exist.
  if (FAILED(hr = dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST))) {
    return fail(hresult(hr));
  }
  if (FAILED(hr = dialog->SetTitle(title.c_str()))) return fail(hresult(hr));
  // Any failed Show is treated as a cancel and yields an empty list.
  if (FAILED(dialog->Show(nullptr))) return std::vector<std::string>{};  // cancelled
  IShellItemArray* items = nullptr;
  if (FAILED(hr = dialog->GetResults(&items))) return fail(hresult(hr));
  Release release_items{items};
  DWORD count = 0;
  if (FAILED(hr = items->GetCount(&count))) return fail(hresult(hr));
  std::vector<std::string> paths;
  for (DWORD i = 0; i < count; ++i) {
    IShellItem* item = nullptr;
    if (FAILED(hr = items->GetItemAt(i, &item))) return fail(hresult(hr));
    Release release_item{item};
    PWSTR name = nullptr;
    // Each path is converted by narrow, and then the string COM allocated for it is freed.
    if (FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name))) return fail(hresult(hr));
    paths.push_back(narrow(name));
    ::CoTaskMemFree(name);
  }
  return paths;
}

// A fresh thread gives COM an apartment of its own for the dialog; join keeps the caller blocked
// until the dialog closes.
Result<std::vector<std::string>> pick_files() {
  // The dialog runs on a thread of its own, started for it.
  Result<std::vector<std::string>> result = std::vector<std::string>{};
  std::thread([&] { result = show_open_files_dialog(L"Send to the viewer"); }).join();
  return result;
}

std::variant<std::uint32_t, std::string> run_setup(bool install) {
  auto path = own_path();
  if (!path) return path.error().text();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS returns the child's handle for waiting, and NOASYNC makes ShellExecuteExW
  // finish before it returns, so COM can be torn down right after.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = path->c_str();
  info.lpParameters = install ? L"--install-service" : L"--uninstall-service";
  info.nShow = SW_HIDE;
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return hresult(com).text();
  const BOOL started = ::ShellExecuteExW(&info);
  // The error is captured before CoUninitialize can change the thread's last error.
  const OsError error = system::win32::last_hresult_error();
  ::CoUninitialize();
  if (!started) return error.text();
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL read = ::GetExitCodeProcess(info.hProcess, &code);
  // Captured before CloseHandle can overwrite the last error.
  const OsError read_error = system::win32::last_hresult_error();
  ::CloseHandle(info.hProcess);
  if (!read) return read_error.text();
  return static_cast<std::uint32_t>(code);
}

Result<void> restart_self() {
  auto path = own_path();
  if (!path) return fail(path.error());
  // The quoted path is the command line's first argument, so a path with spaces stays one
  // argument.
  std::wstring command = L"\"" + *path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Handles may be inherited, and both returned handles are closed at once, since the new process
  // is not waited for.
  if (!::CreateProcessW(path->c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return fail(Error(system::win32::last_os_error()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// The file's beginning, enough for every header; empty when it cannot be read.
std::string read_headers(const std::wstring& path) {
  // Reads up to 64 KiB. A shorter file gives what it holds, and a failed open or read gives an
  // empty string, which has_embedded_signature treats as unsigned.
  constexpr DWORD kHeaderBytes = 64 * 1024;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes(kHeaderBytes, '\0');
  DWORD read = 0;
  if (!::ReadFile(file, bytes.data(), kHeaderBytes, &read, nullptr)) read = 0;
  ::CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

bool needs_signature_update() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // A failing version query counts as no update needed.
  if (!::GetVersionExW(&version)) return false;
#pragma GCC diagnostic pop
  // Only major version 6, minor version 1 goes on to the checks; every other version returns
  // false.
  if (version.dwMajorVersion != 6 || version.dwMinorVersion != 1) return false;
  auto path = own_path();
  if (!path) return false;
  // Without a signature in the file, "no signature" says nothing about what
  // Windows can check: only a signed file it cannot read needs the update.
  if (!has_embedded_signature(read_headers(*path))) {
    log::info(kTarget, "this executable carries no signature: no code-signing check");
    return false;
  }
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path->c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // No verification state is kept, so there is nothing to close afterwards.
  data.dwStateAction = WTD_STATEACTION_IGNORE;
  // Revocation is not checked and URL retrieval is limited to the cache, so the check makes no
  // network requests.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = ::WinVerifyTrust(nullptr, &action, &data);
  // Only TRUST_E_NOSIGNATURE, on a file whose headers do carry a signature, means an update is
  // needed; any other status, valid or failed, returns false.
  return static_cast<HRESULT>(status) == TRUST_E_NOSIGNATURE;
}

}  // namespace

// Here the fourth hook is the real signature check, where the Linux hooks always answer false.
SystemHooks system_hooks() {
  return SystemHooks{
      pick_files,
      run_setup,
      restart_self,
      needs_signature_update,
      [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
  };
}

}  // namespace zelk::desktop
