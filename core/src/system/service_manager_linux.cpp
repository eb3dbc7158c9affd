/*
 * Keeps every service as one record in a JSON store in the machine data folder, and each service
 * call loads the whole store, finds the record by name, changes it and writes the whole store
 * back. Manager and Service handles hold only their access mask, and a Service also holds its
 * name. Rights are checked against root (or a test override) when a handle opens, then against the
 * handle's mask on each call. Errors carry Win32 codes and messages. The second half installs the
 * executable into a root-owned program folder through a temporary file and a rename.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "system/env.hpp"
#include "system/plain_file.hpp"
#include "system/posix_linux.hpp"
#include "system/service_manager.hpp"
#include "system/service_manager_linux.hpp"
#include "system/win.hpp"

namespace zelk::system::service_manager {

namespace {

// ERROR_SERVICE_REQUEST_TIMEOUT: what a start whose program fails gives.
constexpr int kErrorServiceRequestTimeout = 1053;

// save_store writes the temporary name first and then puts it in place of the store name, so the
// store is replaced whole.
constexpr std::string_view kStoreName = "services.json";
constexpr std::string_view kStoreTempName = "services.json.tmp";
constexpr std::string_view kProgramFolderName = "Zelk Remote";
// Used both for the program folder and for the installed executable; is_admin_only_file accepts
// only exactly these permission bits.
constexpr mode_t kProgramMode = 0755;
// The stand-in's record of every service is a few hundred bytes a service.
constexpr std::uint64_t kMaxStoreBytes = 1024 * 1024;
// A program copy read whole for comparing and copying.
constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{1} << 30;

// Guards the test settings.
std::mutex settings_mutex;
// Empty means the real behaviour; settings() hands out a copy so that no caller keeps the mutex
// held.
std::optional<StandInForTests> test_settings;

// When nothing is set, the result is the default: caller_is_admin empty and both flags false.
StandInForTests settings() {
  const std::lock_guard lock(settings_mutex);
  return test_settings.value_or(StandInForTests{});
}

// A test override wins even when it says false; otherwise only an effective user id of 0 counts.
bool caller_is_admin() {
  if (auto forced = settings().caller_is_admin) return *forced;
  return ::geteuid() == 0;
}

// The manager's own errors carry the Win32 codes and messages.
OsError win32(int code) {
  // Any unlisted code, including the 0 that the store readers pass, becomes 13, so a damaged store
  // reads as invalid data.
  switch (code) {
    case kErrorAccessDenied: return {code, "Access is denied."};
    case kErrorServiceAlreadyRunning: return {code, "An instance of the service is already running."};
    case kErrorServiceDoesNotExist: return {code, "The specified service does not exist as an installed service."};
    case kErrorServiceNotActive: return {code, "The service has not been started."};
    case kErrorServiceMarkedForDelete: return {code, "The specified service has been marked for deletion."};
    case kErrorServiceExists: return {code, "The specified service already exists."};
    case kErrorServiceRequestTimeout:
      return {code, "The service did not respond to the start or control request in a timely fashion."};
    default: return {13, "The data is invalid."};  // ERROR_INVALID_DATA: a damaged store
  }
}

// One service's whole persisted state; a newly created record starts stopped and not marked for
// deletion.
struct Record {
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
  std::uint32_t state = kStateStopped;
  bool marked_for_delete = false;
};

std::filesystem::path store_path() { return win::machine_data_dir() / kStoreName; }

// --- the store's JSON form ---------------------------------------------------

void write_record(json::Writer& w, const Record& r) {
  // Member names and order must match what StoreReader and record_from_json read back.
  w.begin_object()
      .member("name", r.config.name)
      .member("displayName", r.config.display_name)
      .member("serviceType", r.config.service_type)
      .member("startType", r.config.start_type)
      .member("errorControl", r.config.error_control)
      .member("commandLine", r.config.command_line)
      .member("description", r.description)
      .member("resetPeriodS", r.failure_actions.reset_period_s)
      .key("failureActions")
      .begin_array();
  for (const auto& a : r.failure_actions.actions) {
    w.begin_object().member("type", a.type).member("delayMs", a.delay_ms).end_object();
  }
  w.end_array().member("state", r.state).member("markedForDelete", r.marked_for_delete).end_object();
}

// Reads what `write_record` wrote; anything else is a damaged store.
class StoreReader {
 public:
  explicit StoreReader(const json::Value& object) : object_(object) {}

  // A missing or non-string member clears ok_ and yields an empty string, so reading goes on and
  // the caller checks ok() once at the end.
  std::string text(std::string_view key) {
    const json::Value* v = object_.find(key);
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) ok_ = false;
    return s ? *s : std::string();
  }
  std::uint32_t number(std::string_view key) { return number_of(object_.find(key)); }
  bool flag(std::string_view key) {
    const json::Value* v = object_.find(key);
    auto b = v ? v->as_bool() : std::nullopt;
    if (!b) ok_ = false;
    return b.value_or(false);
  }
  // kEmpty is static so the returned reference stays valid after the call; a missing list clears
  // ok_ and loops over nothing.
  const json::Array& list(std::string_view key) {
    static const json::Array kEmpty;
    const json::Value* v = object_.find(key);
    const json::Array* a = v ? v->as_array() : nullptr;
    if (!a) ok_ = false;
    return a ? *a : kEmpty;
  }
  // Only unsigned values that fit in 32 bits pass; for example 4294967296 clears ok_, so the
  // record is rejected even though the cast yields 0.
  std::uint32_t number_of(const json::Value* v) {
    auto n = v ? v->as_unsigned() : std::nullopt;
    if (!n || *n > 0xFFFFFFFFu) ok_ = false;
    return static_cast<std::uint32_t>(n.value_or(0));
  }
  bool ok() const { return ok_; }

 private:
  const json::Value& object_;
  bool ok_ = true;
};

// Every field is read before the single ok() check, so one missing or mistyped member anywhere
// fails the whole record with code 13.
Result<Record, OsError> record_from_json(const json::Value& v) {
  if (!v.as_object()) return fail(win32(0));
  StoreReader r(v);
  Record record;
  record.config.name = r.text("name");
  record.config.display_name = r.text("displayName");
  record.config.service_type = r.number("serviceType");
  record.config.start_type = r.number("startType");
  record.config.error_control = r.number("errorControl");
  record.config.command_line = r.text("commandLine");
  record.description = r.text("description");
  record.failure_actions.reset_period_s = r.number("resetPeriodS");
  for (const auto& a : r.list("failureActions")) {
    if (!a.as_object()) return fail(win32(0));
    // Each action entry must be an object; its type and delayMs go through number_of and count
    // toward the same ok() check.
    record.failure_actions.actions.push_back({r.number_of(a.find("type")), r.number_of(a.find("delayMs"))});
  }
  record.state = r.number("state");
  record.marked_for_delete = r.flag("markedForDelete");
  if (!r.ok()) return fail(win32(0));
  return record;
}

// A missing store file reads as no services, so the first create works on a fresh machine; other
// read errors pass through, and unparsable text, a missing "services" array or any bad record fail
// the whole load.
Result<std::vector<Record>, OsError> load_store() {
  auto text = plain_file::read_all(store_path(), kMaxStoreBytes);
  if (!text) {
    if (plain_file::not_found(text.error())) return std::vector<Record>();
    return fail(std::move(text.error()));
  }
  auto parsed = json::parse(*text);
  const json::Value* services = parsed ? parsed->find("services") : nullptr;
  const json::Array* list = services ? services->as_array() : nullptr;
  if (!list) return fail(win32(0));
  std::vector<Record> records;
  for (const auto& item : *list) {
    auto record = record_from_json(item);
    if (!record) return fail(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Serialises all records under "services", makes sure the protected data folder exists, then
// replaces the store through the temporary file.
Result<void, OsError> save_store(const std::vector<Record>& records) {
  std::string text;
  json::Writer w(text, json::Layout::Indented);
  w.begin_object().key("services").begin_array();
  for (const auto& r : records) write_record(w, r);
  w.end_array().end_object();
  // A writer failure is reported with code 13, the same code as a damaged store, carrying the
  // writer's own text.
  if (auto done = w.finish(); !done) return fail(OsError{13, done.error().text()});
  const auto folder = win::machine_data_dir();
  if (auto made = win::create_protected_dir(folder); !made) return made;
  return plain_file::replace_whole(folder / kStoreName, folder / kStoreTempName, text);
}

// Folds only ASCII letters, and the lengths must match first; "MySvc" finds "mysvc", and bytes
// outside A to Z must be equal.
std::vector<Record>::iterator find(std::vector<Record>& records, std::string_view name) {
  // Service names are matched without regard to case, as the manager does.
  const auto same = [&](const Record& r) {
    if (r.config.name.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(r.config.name[i]) != lower(name[i])) return false;
    }
    return true;
  };
  return std::find_if(records.begin(), records.end(), same);
}

}  // namespace

// --- handles -----------------------------------------------------------------

struct Manager::State {
  // Only the access asked for at open; Manager::open has already refused non-connect rights to
  // non-administrators.
  std::uint32_t access = 0;
};

struct Service::State {
  // The name is looked up again on every call, so a handle sees each change made through any other
  // handle.
  std::string name;
  std::uint32_t access = 0;

  // Runs `change` on the service's record under the store, saving the store
  // when `change` asks for it.
  template <class R, class F>
  Result<R, OsError> with_record(std::uint32_t needed, F change) const {
    // All bits of needed must be in the handle's mask; a handle opened for query rights alone that
    // calls set_command_line is denied before the store is read.
    if ((access & needed) != needed) return fail(win32(kErrorAccessDenied));
    auto records = load_store();
    if (!records) return fail(std::move(records.error()));
    auto it = find(*records, name);
    // The record went away since the service was opened: it was deleted.
    if (it == records->end()) return fail(win32(kErrorServiceMarkedForDelete));
    // change receives the record, the whole list and the iterator so that it can erase; it alone
    // decides whether to save, and the query calls never do.
    return change(*it, *records, it);
  }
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
  // Connect alone is open to everyone; any other bit needs an administrator.
  if ((access & ~kManagerConnect) != 0 && !caller_is_admin()) return fail(win32(kErrorAccessDenied));
  return Manager(std::make_unique<State>(State{access}));
}

Result<Service, OsError> Manager::create_service(const ServiceConfig& config, std::uint32_t access) const {
  // An existing name, compared without regard to case, fails with "already exists", or with
  // "marked for deletion" while a deletion is pending.
  if ((state_->access & kManagerCreateService) == 0) return fail(win32(kErrorAccessDenied));
  auto records = load_store();
  if (!records) return fail(std::move(records.error()));
  if (auto it = find(*records, config.name); it != records->end()) {
    return fail(win32(it->marked_for_delete ? kErrorServiceMarkedForDelete : kErrorServiceExists));
  }
  // The new record keeps the given config, with an empty description, no failure actions and the
  // stopped state.
  Record record;
  record.config = config;
  records->push_back(std::move(record));
  if (auto saved = save_store(*records); !saved) return fail(std::move(saved.error()));
  return Service(std::make_unique<Service::State>(Service::State{config.name, access}));
}

Result<Service, OsError> Manager::open_service(std::string_view name, std::uint32_t access) const {
  // What any signed-in user may do with a service; the rest needs an administrator.
  constexpr std::uint32_t kUserRights = kServiceQueryConfig | kServiceQueryStatus;
  // Anything beyond querying config or status needs an administrator, and this is checked before
  // the store is read, so the denial does not depend on whether the service exists.
  if ((access & ~kUserRights) != 0 && !caller_is_admin()) return fail(win32(kErrorAccessDenied));
  auto records = load_store();
  if (!records) return fail(std::move(records.error()));
  auto it = find(*records, name);
  if (it == records->end()) return fail(win32(kErrorServiceDoesNotExist));
  // The handle keeps the stored spelling of the name rather than the caller's.
  return Service(std::make_unique<Service::State>(Service::State{it->config.name, access}));
}

Result<std::string, OsError> Service::command_line() const {
  return state_->with_record<std::string>(kServiceQueryConfig, [](Record& r, auto&, auto) -> Result<std::string, OsError> {
    return r.config.command_line;
  });
}

Result<void, OsError> Service::set_command_line(std::string_view command_line) const {
  return state_->with_record<void>(kServiceChangeConfig, [&](Record& r, auto& all, auto) -> Result<void, OsError> {
    // A service pending deletion refuses a new command line; the description and failure actions
    // below are still accepted.
    if (r.marked_for_delete) return fail(win32(kErrorServiceMarkedForDelete));
    r.config.command_line = std::string(command_line);
    return save_store(all);
  });
}

Result<void, OsError> Service::set_description(std::string_view description) const {
  return state_->with_record<void>(kServiceChangeConfig, [&](Record& r, auto& all, auto) -> Result<void, OsError> {
    r.description = std::string(description);
    return save_store(all);
  });
}

Result<void, OsError> Service::set_failure_actions(const FailureActions& actions) const {
  return state_->with_record<void>(kServiceChangeConfig, [&](Record& r, auto& all, auto) -> Result<void, OsError> {
    r.failure_actions = actions;
    return save_store(all);
  });
}

Result<std::uint32_t, OsError> Service::query_state() const {
  return state_->with_record<std::uint32_t>(kServiceQueryStatus, [](Record& r, auto&, auto) -> Result<std::uint32_t, OsError> {
    return r.state;
  });
}

Result<void, OsError> Service::start() const {
  return state_->with_record<void>(kServiceStart, [](Record& r, auto& all, auto) -> Result<void, OsError> {
    if (r.marked_for_delete) return fail(win32(kErrorServiceMarkedForDelete));
    if (r.state != kStateStopped) return fail(win32(kErrorServiceAlreadyRunning));
    // A failed start leaves the record stopped and the store unsaved.
    if (settings().fails_start) return fail(win32(kErrorServiceRequestTimeout));
    // The stand-in launches nothing; the service counts as running from here.
    r.state = kStateRunning;
    return save_store(all);
  });
}

Result<void, OsError> Service::stop() const {
  return state_->with_record<void>(kServiceStop, [](Record& r, auto& all, auto it) -> Result<void, OsError> {
    if (r.state == kStateStopped) return fail(win32(kErrorServiceNotActive));
    // The request is taken; such a service just never acts on it.
    if (settings().ignores_stop) return {};
    // A pending deletion finishes here: the record goes, and later calls through any handle get
    // "marked for deletion" from with_record.
    if (r.marked_for_delete) {
      all.erase(it);
    } else {
      r.state = kStateStopped;
    }
    return save_store(all);
  });
}

Result<void, OsError> Service::remove() const {
  return state_->with_record<void>(kDelete, [](Record& r, auto& all, auto it) -> Result<void, OsError> {
    if (r.marked_for_delete) return fail(win32(kErrorServiceMarkedForDelete));
    // A stopped service is erased at once; a running one is only marked, and its next successful
    // stop erases it.
    if (r.state == kStateStopped) {
      all.erase(it);
    } else {
      r.marked_for_delete = true;
    }
    return save_store(all);
  });
}

// Passing nothing makes settings() yield the defaults, so the admin check falls back to the
// effective user id and neither flag is set.
void set_stand_in_for_tests(std::optional<StandInForTests> settings) {
  const std::lock_guard lock(settings_mutex);
  test_settings = settings;
}

// --- the executable ----------------------------------------------------------

std::filesystem::path program_dir() {
  // Without a ProgramFiles variable the base is /opt, giving /opt followed by the program folder
  // name.
  const auto base = env::var("ProgramFiles");
  return std::filesystem::path(base ? *base : "/opt") / kProgramFolderName;
}

namespace {

bool is_admin_only_file(const struct stat& st) {
  // Fed by lstat, so a symbolic link never qualifies; it must be a regular file owned by root user
  // and group whose permission bits, including setuid, setgid and sticky, equal kProgramMode
  // exactly.
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == kProgramMode;
}

// A folder above the program folder must not let others move it away: owned
// by root and writable by nobody else, or sticky (where others cannot rename
// what is not theirs).
Result<void, OsError> check_ancestors(const std::filesystem::path& folder) {
  // Walks from the parent upward; for "/opt/x" it checks "/opt" and then "/", stopping when a
  // folder is its own parent, or when a relative path runs out.
  for (auto dir = folder.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(OsError::last());
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Fails with EPERM when a folder is not root's, or when group or others can write it without
    // the sticky bit.
    if (st.st_uid != 0 || (others_write && (st.st_mode & S_ISVTX) == 0)) return fail(OsError::from_errno(EPERM));
    if (dir == dir.parent_path()) break;
  }
  return {};
}

// Owned by root, readable and runnable by all, changeable by root only.
Result<void, OsError> protect_program_folder(const std::filesystem::path& folder) {
  // After the folder is made, its ancestors are checked, and then owner and mode are set through a
  // descriptor opened with O_DIRECTORY, so both changes act on the folder that was opened.
  if (auto made = posix::create_dirs(folder); !made) return made;
  if (auto safe = check_ancestors(folder); !safe) return safe;
  const posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  // A folder someone else made is taken over: only the file this call puts
  // there is ever used from it.
  if (::fchown(fd.get(), 0, 0) != 0) return fail(OsError::last());
  if (::fchmod(fd.get(), kProgramMode) != 0) return fail(OsError::last());
  return {};
}

// Reads both files whole, so either file larger than kMaxProgramBytes fails the comparison with a
// read error.
Result<bool, OsError> same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = plain_file::read_all(a, kMaxProgramBytes);
  if (!left) return fail(std::move(left.error()));
  auto right = plain_file::read_all(b, kMaxProgramBytes);
  if (!right) return fail(std::move(right.error()));
  return *left == *right;
}

}  // namespace

Result<std::filesystem::path, OsError> install_program(const std::filesystem::path& executable,
                                                       const std::filesystem::path& folder) {
  if (auto made = protect_program_folder(folder); !made) return fail(std::move(made.error()));
  const auto target = folder / executable.filename();

  struct stat existing {};
  // lstat examines a link at the target itself; any target that is not an admin-only regular file
  // is replaced by a fresh copy.
  if (::lstat(target.c_str(), &existing) == 0) {
    std::error_code ec;
    // An error from equivalent counts as not the same file, so the code goes on to the byte
    // comparison or the copy.
    if (std::filesystem::equivalent(executable, target, ec)) {
      // Running from the copy: make it administrator-only again, nothing more.
      if (::chown(target.c_str(), 0, 0) != 0 || ::chmod(target.c_str(), kProgramMode) != 0) {
        return fail(OsError::last());
      }
      return target;
    }
    // Only an admin-only copy is trusted enough to keep when its bytes match; any other copy is
    // overwritten even if the bytes are equal.
    if (is_admin_only_file(existing)) {
      auto same = same_bytes(executable, target);
      if (!same) return fail(std::move(same.error()));
      if (*same) return target;
    }
  }

  auto bytes = plain_file::read_all(executable, kMaxProgramBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  // mkostemp fills in the X's in place, so temp then names the file actually created, for the
  // rename and the unlink.
  std::string temp = (folder / (executable.filename().string() + ".XXXXXX")).string();
  const posix::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail(OsError::last());
  auto written = [&]() -> Result<void, OsError> {
    // Owner and mode are set before any bytes go in, and fsync runs before the rename, so the
    // target name only ever shows a complete root-owned copy.
    if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), kProgramMode) != 0) return fail(OsError::last());
    if (auto w = posix::write_all(fd.get(), *bytes); !w) return w;
    if (::fsync(fd.get()) != 0) return fail(OsError::last());
    // rename replaces the old copy in one step, also while it runs.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(OsError::last());
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written.error()));
  }
  return target;
}

}  // namespace zelk::system::service_manager
