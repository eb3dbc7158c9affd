#include "desktop/run.hpp"

#include "desktop/backend.hpp"
#include "logging/log.hpp"
#include <thread>

#include "runtime/runtime.hpp"
#include "system/stop_signal.hpp"

namespace zelk::desktop {

Result<void> run_desktop(const std::filesystem::path& data_dir) {
  auto toolkit = make_system_toolkit();
  if (!toolkit) return fail(toolkit.error());
  log::info(kTarget, "desktop application started", {log::display("data_dir", data_dir.string())});
  auto fonts = make_fonts(**toolkit);
  if (!fonts) return fail(fonts.error());
  // Declared before the interface so that the interface goes first: its tasks
  // then end with the runtime.
  runtime::Runtime rt;
  runtime::Clock& clock = runtime::default_clock();
  auto starter = [&rt, &clock, data_dir](runtime::Receiver<session::Request> requests,
                                         runtime::Sender<session::Outgoing> outgoing,
                                         std::shared_ptr<BackendLink> link) {
    runtime::spawn(rt, backend::start_backend(data_dir, std::move(requests), std::move(outgoing), std::move(link),
                                              rt.blocking_pool(), clock));
  };
  auto app = App::build(**toolkit, *fonts, data_dir, rt.executor(), clock, system_hooks(), starter);
  if (!app) return fail(app.error());
  App::bind_events(*app);
  (*app)->start_ui();
  // A stop signal (Ctrl+C where it was started, the session ending) closes
  // the interface as "Quit" does, a hosted session ended first. The waiting
  // thread goes with the process.
  std::thread([quit = (*app)->quit_requester()] {
    system::wait_for_stop_signal();
    quit();
  }).detach();
  (*toolkit)->run();
  app->reset();
  rt.stop();
  rt.join();
  log::info(kTarget, "desktop application stopped");
  return {};
}

}  // namespace zelk::desktop
