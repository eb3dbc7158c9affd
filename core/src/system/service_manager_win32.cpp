#include "system/win32_support.hpp"

#include <aclapi.h>
#include <shlobj.h>

#include <cstdint>
#include <utility>

#include "system/plain_file.hpp"
#include "system/service_manager.hpp"

namespace zelk::system::service_manager {
namespace {

constexpr std::wstring_view kProgramFolderName = L"Zelk Remote";
// A program copy read whole for comparing.
constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{1} << 30;

// Owned by the Administrators and closed to everybody else's changes: full
// access for LocalSystem and the Administrators, read and run for users,
// passed on to what the folder holds; nothing inherited from above.
constexpr std::string_view kProgramSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Owns one SC_HANDLE and closes it; owned by the Manager or Service holding it.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) (void)::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

Result<void, OsError> checked(BOOL ok) {
  if (!ok) return fail(win32::last_os_error());
  return {};
}

// Replaces the owner and the access list of a file or folder with the
// program folder's, inheriting nothing.
Result<void, OsError> protect(const std::filesystem::path& path) {
  auto descriptor = win32::descriptor_from_sddl(kProgramSddl);
  if (!descriptor) return fail(descriptor.error());
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor->get(), &owner, &defaulted)) return fail(win32::last_os_error());
  PACL dacl = nullptr;
  BOOL present = FALSE;
  if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted)) {
    return fail(win32::last_os_error());
  }
  std::wstring name = path.wstring();
  const DWORD status = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  if (status != ERROR_SUCCESS) return fail(win32::os_error(status));
  return {};
}

// Creates the folder with the program folder's protection, or, when it
// exists, takes it over: whoever made it, only the file put there next is
// ever used from it.
Result<void, OsError> protect_program_folder(const std::filesystem::path& folder) {
  auto descriptor = win32::descriptor_from_sddl(kProgramSddl);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  if (!::CreateDirectoryW(folder.c_str(), &attributes)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return fail(win32::os_error(error));
    // A link or junction there would send the copy elsewhere.
    const DWORD attrs = ::GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32::last_os_error());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail(win32::os_error(ERROR_DIRECTORY));
    }
  }
  return protect(folder);
}

// Whether both files hold the same bytes.
Result<bool, OsError> same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = plain_file::read_all(a, kMaxProgramBytes);
  if (!left) return fail(std::move(left.error()));
  auto right = plain_file::read_all(b, kMaxProgramBytes);
  if (!right) return fail(std::move(right.error()));
  return *left == *right;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// Puts `source` in place of `target` through a temporary copy in the same
// folder. A running copy cannot be replaced, but it can be renamed: it is
// moved aside and goes at the next restart.
Result<void, OsError> replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp += L".new";
  (void)::DeleteFileW(temp.c_str());
  if (!::CopyFileW(source.c_str(), temp.c_str(), FALSE)) return fail(win32::last_os_error());
  auto done = [&]() -> Result<void, OsError> {
    if (auto protected_copy = protect(temp); !protected_copy) return protected_copy;
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return fail(win32::os_error(error));
    std::filesystem::path old = target;
    old += L".old";
    (void)::DeleteFileW(old.c_str());
    if (!::MoveFileExW(target.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(win32::last_os_error());
    (void)::MoveFileExW(old.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return checked(::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }();
  if (!done) (void)::DeleteFileW(temp.c_str());
  return done;
}

}  // namespace

// --- manager and services ----------------------------------------------------

// The open service handle; owned by its Service.
struct Service::State {
  explicit State(SC_HANDLE h) : handle(h) {}
  ScHandle handle;
};

// The open manager handle; owned by its Manager.
struct Manager::State {
  explicit State(SC_HANDLE h) : handle(h) {}
  ScHandle handle;
};

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

Manager::Manager(std::unique_ptr<State> state) : state_(std::move(state)) {}
Manager::Manager(Manager&&) noexcept = default;
Manager& Manager::operator=(Manager&&) noexcept = default;
Manager::~Manager() = default;

Result<Manager, OsError> Manager::open(std::uint32_t access) {
  const SC_HANDLE handle = ::OpenSCManagerW(nullptr, nullptr, access);
  if (handle == nullptr) return fail(win32::last_os_error());
  return Manager(std::make_unique<State>(handle));
}

Result<Service, OsError> Manager::create_service(const ServiceConfig& config, std::uint32_t access) const {
  const std::wstring name = win32::wide(config.name);
  const std::wstring display_name = win32::wide(config.display_name);
  const std::wstring command_line = win32::wide(config.command_line);
  // No account name and no password: LocalSystem.
  const SC_HANDLE handle = ::CreateServiceW(state_->handle.get(), name.c_str(), display_name.c_str(), access,
                                            config.service_type, config.start_type, config.error_control,
                                            command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (handle == nullptr) return fail(win32::last_os_error());
  return Service(std::make_unique<Service::State>(handle));
}

Result<Service, OsError> Manager::open_service(std::string_view name, std::uint32_t access) const {
  const SC_HANDLE handle = ::OpenServiceW(state_->handle.get(), win32::wide(name).c_str(), access);
  if (handle == nullptr) return fail(win32::last_os_error());
  return Service(std::make_unique<Service::State>(handle));
}

Result<std::string, OsError> Service::command_line() const {
  DWORD needed = 0;
  // Learns the size; its failure with ERROR_INSUFFICIENT_BUFFER is expected.
  if (!::QueryServiceConfigW(state_->handle.get(), nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return fail(win32::last_os_error());
  }
  // Whole 8-byte words, so that the structure at the start is aligned.
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  if (!::QueryServiceConfigW(state_->handle.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                             static_cast<DWORD>(buffer.size() * 8), &needed)) {
    return fail(win32::last_os_error());
  }
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  return config->lpBinaryPathName != nullptr ? win32::narrow(config->lpBinaryPathName) : std::string();
}

Result<void, OsError> Service::set_command_line(std::string_view command_line) const {
  const std::wstring line = win32::wide(command_line);
  return checked(::ChangeServiceConfigW(state_->handle.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                        SERVICE_NO_CHANGE, line.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr));
}

Result<void, OsError> Service::set_description(std::string_view description) const {
  std::wstring text = win32::wide(description);
  SERVICE_DESCRIPTIONW info{text.data()};
  return checked(::ChangeServiceConfig2W(state_->handle.get(), SERVICE_CONFIG_DESCRIPTION, &info));
}

Result<void, OsError> Service::set_failure_actions(const FailureActions& actions) const {
  std::vector<SC_ACTION> list;
  list.reserve(actions.actions.size());
  for (const auto& action : actions.actions) {
    list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delay_ms});
  }
  // No reboot message and no command.
  SERVICE_FAILURE_ACTIONSW info{};
  info.dwResetPeriod = actions.reset_period_s;
  info.cActions = static_cast<DWORD>(list.size());
  info.lpsaActions = list.empty() ? nullptr : list.data();
  return checked(::ChangeServiceConfig2W(state_->handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info));
}

Result<std::uint32_t, OsError> Service::query_state() const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(state_->handle.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    return fail(win32::last_os_error());
  }
  return static_cast<std::uint32_t>(status.dwCurrentState);
}

Result<void, OsError> Service::start() const { return checked(::StartServiceW(state_->handle.get(), 0, nullptr)); }

Result<void, OsError> Service::stop() const {
  SERVICE_STATUS status{};
  return checked(::ControlService(state_->handle.get(), SERVICE_CONTROL_STOP, &status));
}

Result<void, OsError> Service::remove() const { return checked(::DeleteService(state_->handle.get())); }

// --- the executable ----------------------------------------------------------

std::filesystem::path program_dir() {
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder);
  std::filesystem::path base = SUCCEEDED(hr) && folder != nullptr ? std::filesystem::path(folder)
                                                                   : std::filesystem::path(L"C:\\Program Files");
  ::CoTaskMemFree(folder);
  return base / kProgramFolderName;
}

Result<std::filesystem::path, OsError> install_program(const std::filesystem::path& executable,
                                                       const std::filesystem::path& folder) {
  if (auto made = protect_program_folder(folder); !made) return fail(std::move(made.error()));
  const auto target = folder / executable.filename();

  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return fail(win32::os_error(ERROR_FILE_EXISTS));
    }
    // Protected before it is compared, so that nobody changes it between.
    // Running from the copy, or the copy is already these bytes: it is kept.
    if (auto protected_copy = protect(target); !protected_copy) return fail(std::move(protected_copy.error()));
    bool keep = same_file(executable, target);
    if (!keep) {
      auto same = same_bytes(executable, target);
      if (!same) return fail(std::move(same.error()));
      keep = *same;
    }
    if (keep) return target;
  }
  if (auto copied = replace_with_copy(executable, target); !copied) return fail(std::move(copied.error()));
  return target;
}

}  // namespace zelk::system::service_manager
