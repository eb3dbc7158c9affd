// SendSAS is reached through the library at run time: it is not exported on
// every Windows 7 edition, and an import of it would keep the executable from
// loading there.
//
// Wine's sas.dll exports SendSAS as an unimplemented stub that aborts the
// calling process, which would take the service down with it. Under Wine each
// call is recorded instead, one line in "send-sas.log" in the machine data
// folder, as on Linux.
#include "system/win32_support.hpp"

#include <string>

#include <fmt/format.h>

#include "system/append_file.hpp"
#include "system/sas.hpp"
#include "system/win.hpp"

namespace zelk::system::sas {

void send_sas(bool as_user) {
  if (win32::running_under_wine()) {
    (void)append_file::append_line_bytes(win::machine_data_dir() / "send-sas.log",
                                         fmt::format("SendSAS as_user={}\n", as_user));
    return;
  }
  // From the system folder only, never from the search path.
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring path = std::wstring(folder, n) + L"\\sas.dll";
  const HMODULE library = ::LoadLibraryW(path.c_str());
  if (library == nullptr) return;
  using SendSasFn = VOID(WINAPI*)(BOOL);
  // Through void*: FARPROC has no parameters, SendSAS has one.
  const auto send = reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(::GetProcAddress(library, "SendSAS")));
  if (send != nullptr) send(as_user ? TRUE : FALSE);
  (void)::FreeLibrary(library);
}

}  // namespace zelk::system::sas
