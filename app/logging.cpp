/*
 * Builds the process-wide file log: filter_from_environment turns ZELK_LOG into a filter,
 * file_sink wraps a shared file handle in a line writer, and init_file_log opens the file and
 * installs the two together, once per process.
 */
#include "logging.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "system/env.hpp"

namespace zelk::logging {

log::Filter filter_from_environment() { return log::Filter::from_variable(system::env::var(kFilterVariable)); }

log::Sink file_sink(std::shared_ptr<const system::plain_file::File> file) {
  // The lambda holds the shared pointer, so the file stays open for as long as the installed sink
  // exists.
  return [file = std::move(file)](std::string_view line) {
    if (auto written = file->write_all(line); !written) {
      const std::string report = fmt::format("unable to write to the log file: {}\n", written.error().text());
      // Standard error is flushed at once, so the report shows even though the log itself failed.
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
    }
  };
}

Result<void, OsError> init_file_log(const std::filesystem::path& path) {
  // Checked before the open, so that a misplaced second call does not empty
  // the log that is already in use.
  if (log::installed()) zelk::panic("Unable to install global subscriber");
  auto file = system::plain_file::create_or_truncate(path);
  if (!file) return fail(std::move(file.error()));
  // The open file moves into a const shared handle, which the sink's capture then keeps alive.
  auto shared = std::make_shared<const system::plain_file::File>(std::move(*file));
  log::install(std::make_shared<const log::Filter>(filter_from_environment()), file_sink(std::move(shared)));
  return {};
}

}  // namespace zelk::logging
