// The Linux stand-ins of the interface's system actions: a GTK file chooser
// (run on the UI thread, waited for by the picker thread), `pkexec` for the
// elevated set-up, and a restart through /proc/self/exe.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "desktop/run.hpp"

// start hands this environment to posix_spawnp, so the child inherits it unchanged.
extern char** environ;

namespace zelk::desktop {
namespace {

// Blocks in gtk_dialog_run until the user answers; cancelling or closing the dialog yields an
// empty list.
std::vector<std::string> choose_files_on_ui_thread() {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Send to the viewer", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  std::vector<std::string> paths;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* at = files; at; at = at->next) {
      // Each name is copied into the vector before its GLib string is freed; the list itself is
      // freed afterwards.
      paths.emplace_back(static_cast<char*>(at->data));
      g_free(at->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return paths;
}

// Posts the dialog to the GTK main loop as an idle callback and blocks the calling thread on the
// future until the dialog closes, so it cannot be called from the UI thread itself.
Result<std::vector<std::string>> pick_files() {
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto result = done->get_future();
  // The heap copy of the shared pointer is the callback's data; the callback takes it back through
  // unique_ptr, which deletes it.
  auto* job = new std::shared_ptr<std::promise<std::vector<std::string>>>(done);
  g_idle_add(+[](gpointer data) -> gboolean {
    std::unique_ptr<std::shared_ptr<std::promise<std::vector<std::string>>>> owned(
        static_cast<std::shared_ptr<std::promise<std::vector<std::string>>>*>(data));
    (*owned)->set_value(choose_files_on_ui_thread());
    // FALSE removes the idle source, so the dialog runs once.
    return FALSE;
  }, job);
  return result.get();
}

Result<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()));
  return path.string();
}

// argv points into the strings of args, which is taken by value and so lives through the spawn.
// posix_spawnp reports failure through its return value, not through errno.
Result<pid_t> start(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); err != 0) {
    return fail(Error(OsError::from_errno(err)));
  }
  return pid;
}

// Whether `name` is an executable file in a folder of PATH, as posix_spawnp finds it.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries are skipped rather than taken as the current folder.
    if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// pkexec's own code when polkit gave no authorization (no authority or agent
// to ask, or refused); 126 is the dialog dismissed.
constexpr int kPkexecNotAuthorized = 127;

// Returns the child's exit status as a number, or a text when the child cannot be started or
// waited for.
std::variant<std::uint32_t, std::string> run_setup(bool install) {
  auto exe = own_executable();
  if (!exe) return exe.error().text();
  if (!on_path("pkexec")) return std::string("pkexec is not installed, so administrator rights cannot be asked for");
  auto pid = start({"pkexec", *exe, install ? "--install-service" : "--uninstall-service"});
  if (!pid) return pid.error().text();
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return OsError::last().text();
  }
  // Exit status 127 is turned into a polkit text instead of being returned as a number.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecNotAuthorized) {
    return std::string("pkexec got no authorization from polkit (is the polkit daemon running?)");
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A child ended by a signal reports 128 plus the signal number, so signal 9 gives 137.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

// The new process is started and not waited for.
Result<void> restart_self() {
  auto exe = own_executable();
  if (!exe) return fail(exe.error());
  auto pid = start({*exe});
  if (!pid) return fail(pid.error());
  return {};
}

}  // namespace

// On Linux the signature check always answers false, and the last hook runs each job on a detached
// thread.
SystemHooks system_hooks() {
  return SystemHooks{
      pick_files,
      run_setup,
      restart_self,
      [] { return false; },  // only Windows 7 checks code signatures this way
      [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
  };
}

}  // namespace zelk::desktop
