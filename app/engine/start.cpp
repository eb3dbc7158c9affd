#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/engine.hpp"
#include "input/clipboard.hpp"
#include "logging/log.hpp"
#include "trust/seal.hpp"

namespace zelk::session {

namespace {

// Outside the coroutine below: g++ 12 mishandles a lambda's init-captures
// inside a coroutine. The broker client keeps the process's real clock.
void spawn_broker_client(Engine& engine, const boost::asio::any_io_executor& executor) {
  auto commands = signal::ws::command_channel(executor);
  auto events = signal::ws::event_channel(executor);
  engine.to_broker = std::move(commands.first);
  engine.broker_events = std::move(events.second);
  runtime::spawn(executor, [url = engine.broker_endpoint, key = engine.device_key,
                            receiver = std::move(commands.second), sender = std::move(events.first)]() mutable {
    return signal::ws::run_broker_client(std::move(url), std::move(key), std::move(receiver), std::move(sender));
  });
}

}  // namespace

boost::asio::awaitable<Result<Engine>> start_engine(std::filesystem::path data_dir, bool service,
                                                    std::string broker_endpoint,
                                                    runtime::Receiver<Request> requests,
                                                    runtime::Sender<Outgoing> outgoing,
                                                    runtime::BlockingPool blocking, EngineOptions options) {
  runtime::Clock& clock = options.clock != nullptr ? *options.clock : runtime::default_clock();
  Engine engine(std::move(data_dir), service, std::move(broker_endpoint), std::move(requests),
                std::move(outgoing), std::move(blocking), clock);
  if (options.local_address) engine.local_address = std::move(options.local_address);
  if (options.resolve_host) engine.resolve_host = std::move(options.resolve_host);
  engine.hash_gate = std::move(options.hash_gate);
  // Whatever the clipboard holds now was copied before any session: a
  // viewer gets only what is copied from here on.
  engine.clipboard->last_sequence = clipboard::sequence_number();
  // Errors name their file: "syntax error ... line 1 column 1" alone does not
  // say which store to mend.
  const auto named = [](const auto& error, const std::filesystem::path& path) {
    return Error(error.text()).context(path.string());
  };

  if (engine.service && !engine.seal_for_machine) {
    // An agent a user starts for themselves (on Linux only root holds the
    // machine's key): its stores are that user's, as the desktop's are.
    log::info(kEngineTarget, "stores are sealed for this account, which cannot seal for the machine");
  }
  const auto identity_path = engine.data_dir / kIdentityFileName;
  auto loaded_key = identity::load_device_key(identity_path);
  if (!loaded_key) co_return fail(named(loaded_key.error(), identity_path));
  if (*loaded_key) {
    engine.device_key = std::make_shared<const identity::DeviceKey>(std::move(**loaded_key));
  } else {
    auto key = identity::DeviceKey::generate();
    if (auto saved = identity::save_device_key(identity_path, key, seal::scope_for(engine.seal_for_machine)); !saved) {
      co_return fail(named(saved.error(), identity_path));
    }
    engine.device_key = std::make_shared<const identity::DeviceKey>(std::move(key));
  }

  auto pins = pins::load_pins(engine.pins.path);
  if (!pins) co_return fail(named(pins.error(), engine.pins.path));
  engine.pins = std::move(*pins);

  auto record = unattended::load_record(engine.unattended_path());
  if (record) {
    engine.unattended = std::move(*record);
  } else {
    // Remote access without the password still works; the user sets it again.
    log::warn(kEngineTarget, "unattended access is off until the password is set again",
              {log::display("error", record.error().text())});
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  spawn_broker_client(engine, executor);

  if (auto restored = engine.journal.restore_tail(); !restored) {
    co_return fail(named(Error(restored.error()), engine.journal.path()));
  }
  const auto settings_path = engine.data_dir / kSettingsFileName;
  auto settings = load_settings(settings_path);
  if (!settings) co_return fail(settings.error().context(settings_path.string()));
  engine.settings = *settings;

  emit_unattended_status(engine, std::nullopt);
  emit_pins(engine);
  if (engine.settings.report_crashes) spawn_crash_sender(engine);
  co_return std::move(engine);
}

}  // namespace zelk::session
