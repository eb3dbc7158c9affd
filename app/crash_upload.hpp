// Crash-report upload: sends the kept crash files to the broker's crash
// endpoint, newest first, and deletes the ones delivered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pipe/outgoing.hpp"
#include "runtime/channel.hpp"

namespace zelk::crashes {

inline constexpr std::string_view kUploadLogTarget = "zelk_remote_app::crashes";
// At most this many reports are kept; older ones are deleted unsent.
inline constexpr std::size_t kKeptReports = 20;
// A report's text is cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxReportChars = 32768;

// One usable crash file, read while listing the crash folder.
struct CrashEntry {
  std::string name;  // the file name
  std::string text;  // UTF-8, at most kMaxReportChars characters
  std::filesystem::path path;

  friend bool operator==(const CrashEntry&, const CrashEntry&) = default;
};

// The next usable crash file from `it`, which it advances; nothing at the end.
// Usable: a regular file, not a link, whose extension is exactly "txt"
// (".txt" alone has none); bytes of it that are not UTF-8 become U+FFFD.
// Unreadable entries and files are skipped; a file too large to be a crash
// file is removed with a warning.
std::optional<CrashEntry> list_crash_files(std::filesystem::directory_iterator& it);

// Newest first: by name, descending. Names written in the same second by the
// same role ("{s}-{role}.txt", "{s}-{role}-2.txt", ...) come in the reverse
// order of their numbers, the unnumbered first one last.
void sort_newest_first(std::vector<CrashEntry>& entries);

// The report endpoint of a broker endpoint: the first "wss://" becomes
// "https://", then the first "ws://" "http://", every trailing "/ws" goes,
// and "/crash" is appended.
std::string crash_endpoint(std::string_view broker_endpoint);

// The compact JSON body {version, role, os, text}: version and role are the
// second and third blank-separated words of the text's first line (empty when
// missing). Fails only for text that is not UTF-8.
Result<std::string> report_body(std::string_view text, std::string_view os);

// One run of the upload job, on a blocking-pool thread: keeps the 20 newest
// crash files of `data_dir`/"crashes" (deleting the rest), posts them newest
// first to the crash endpoint of the broker endpoint (ZELK_BROKER_URL or the
// default), deletes each delivered file and stops at the first one not
// delivered, with one warning. Always ends by sending CrashesSent into
// `outgoing`. Runs share nothing but the folder. Each request is bounded in
// time (http::kRequestTimeout); a stop request ends the request under way as
// one not delivered, and the run with it.
void send_crash_reports(std::filesystem::path data_dir, runtime::Sender<session::Outgoing> outgoing,
                        std::stop_token stop = {});

}  // namespace zelk::crashes
