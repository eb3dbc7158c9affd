// The role's log file: opened fresh at every start, filtered by ZELK_LOG, and
// installed as the process-wide log.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "logging/log.hpp"
#include "system/plain_file.hpp"

namespace zelk::logging {

// The filter variable, in the logging facility's directive syntax.
inline constexpr std::string_view kFilterVariable = "ZELK_LOG";

// The filter ZELK_LOG asks for; "info" when it is unset, not UTF-8, empty or
// does not parse.
log::Filter filter_from_environment();

// A sink that writes each line to the file with one write. A failed write is
// reported on standard error and the line is dropped; the next one is tried.
log::Sink file_sink(std::shared_ptr<const system::plain_file::File> file);

// Opens the file (created or emptied), reads the filter and installs both for
// the whole process. On failure nothing is installed. At most once per
// process: a second call panics.
Result<void, OsError> init_file_log(const std::filesystem::path& path);

}  // namespace zelk::logging
