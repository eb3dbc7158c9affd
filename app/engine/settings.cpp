// The user's two settings: kept in memory, written whole to "settings.json"
// and announced to every user interface after each change.
#include "engine/engine.hpp"
#include "logging/log.hpp"

namespace zelk::session {

void save_settings(Engine& engine) {
  // The values in memory hold until the engine stops even when the file
  // cannot be written; only the next start would miss them.
  if (auto stored = store_settings(engine.data_dir / kSettingsFileName, engine.settings); !stored) {
    log::warn(kEngineTarget, "settings not saved", {log::display("error", stored.error())});
  }
  send_outgoing(engine, Outgoing{engine.settings});
}

}  // namespace zelk::session
