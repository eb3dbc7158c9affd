#include "engine/engine.hpp"

#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "crash_upload.hpp"
#include "logging/log.hpp"

namespace zelk::session {
namespace {

std::string_view request_name(const Request& request) {
  if (const auto* command = std::get_if<Command>(&request)) return kCommandNames[command->index()];
  return kQueryNames[std::get<QueryRequest>(request).query.index()];
}

}  // namespace

Engine::Engine(std::filesystem::path data_dir, bool service, std::string broker_endpoint,
               runtime::Receiver<Request> requests, runtime::Sender<Outgoing> outgoing,
               runtime::BlockingPool blocking, Settings settings, Journal journal)
    : data_dir_(std::move(data_dir)),
      service_(service),
      broker_endpoint_(std::move(broker_endpoint)),
      requests_(std::move(requests)),
      outgoing_(std::move(outgoing)),
      blocking_(std::move(blocking)),
      settings_(settings),
      journal_(std::move(journal)) {}

Result<Engine> start_engine(std::filesystem::path data_dir, bool service, std::string broker_endpoint,
                            runtime::Receiver<Request> requests, runtime::Sender<Outgoing> outgoing,
                            runtime::BlockingPool blocking) {
  // Errors name their file: "syntax error ... line 1 column 1" alone does not
  // say which store to mend.
  Journal journal(data_dir);
  if (auto restored = journal.restore_tail(); !restored) {
    return fail(Error(restored.error()).context(journal.path().string()));
  }
  const auto settings_path = data_dir / kSettingsFileName;
  auto settings = load_settings(settings_path);
  if (!settings) return fail(settings.error().context(settings_path.string()));
  Engine engine(std::move(data_dir), service, std::move(broker_endpoint), std::move(requests),
                std::move(outgoing), std::move(blocking), *settings, std::move(journal));
  if (engine.settings().report_crashes) spawn_crash_sender(engine);
  return engine;
}

void spawn_crash_sender(const Engine& engine) {
  boost::asio::post(engine.blocking_.executor,
                    [data_dir = engine.data_dir_, outgoing = engine.outgoing_, stop = engine.blocking_.stopping] {
                      crashes::send_crash_reports(data_dir, outgoing, stop);
                    });
}

boost::asio::awaitable<void> run_engine(Engine engine) {
  while (auto request = co_await engine.requests_.recv()) {
    // Nothing answers yet. Only the variant's name is logged, never its
    // members: a command can carry a password.
    log::debug(kEngineTarget, "request not handled", {log::display("request", request_name(*request))});
  }
}

}  // namespace zelk::session
