#include "crash_upload.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "crashes.hpp"
#include "http/client.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "signal/endpoint.hpp"
#include "system/plain_file.hpp"
#include "system/utf.hpp"
#include "system/win.hpp"

namespace zelk::crashes {
namespace {

namespace fs = std::filesystem;

// A crash file this program writes is a few kilobytes and its report at most
// kMaxReportChars characters; a larger file is not one of ours and is removed
// unread.
constexpr std::uint64_t kMaxCrashFileBytes = 1024 * 1024;

bool has_txt_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "txt";
}

// How a name sorts: "{s}-{role}-{n}.txt" (n >= 2) is the n-th crash of that
// second and role and sorts with its stem "{s}-{role}"; any other name is its
// own stem with number 1.
std::pair<std::string_view, unsigned long> sort_key(std::string_view name) {
  std::string_view stem = name.ends_with(".txt") ? name.substr(0, name.size() - 4) : name;
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == stem.size()) return {stem, 1};
  const std::string_view digits = stem.substr(dash + 1);
  const std::string_view base = stem.substr(0, dash);
  const bool numbered = digits.size() <= 9 && digits.front() != '0' &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        base.find('-') != std::string_view::npos;
  if (!numbered) return {stem, 1};
  const unsigned long n = std::stoul(std::string(digits));
  return n >= 2 ? std::pair{base, n} : std::pair{stem, 1ul};
}

// The pieces of the first line between single blanks, as a split on ' ' gives them.
std::string_view first_line_word(std::string_view text, std::size_t index) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (std::size_t i = 0;; ++i) {
    const std::size_t blank = line.find(' ');
    if (i == index) return line.substr(0, blank);
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Posts one report; the error text of the warning when it is not delivered.
std::optional<std::string> deliver(const CrashEntry& entry, const std::string& endpoint, std::stop_token stop) {
  auto body = report_body(entry.text, system::win::os_description());
  if (!body) return fmt::format("the report could not be sent: {}", body.error());
  auto status = http::post_json(endpoint, *body, http::RequestOptions{.stop = std::move(stop)});
  if (!status) return fmt::format("the report could not be sent: {}", status.error());
  if (*status < 200 || *status > 299) return fmt::format("the server answered {}", *status);
  return std::nullopt;
}

}  // namespace

std::optional<CrashEntry> list_crash_files(fs::directory_iterator& it) {
  while (it != fs::directory_iterator()) {
    const fs::directory_entry entry = *it;
    std::error_code ec;
    it.increment(ec);
    if (ec) it = fs::directory_iterator();

    std::string name = entry.path().filename().string();
    if (!has_txt_extension(name)) continue;
    // Only regular files, never through a link: a pipe or a device named
    // "x.txt" could block the job, and a link could lead to any file of the
    // machine, which would be uploaded.
    std::error_code status_error;
    if (!fs::is_regular_file(entry.symlink_status(status_error))) continue;
    auto content = system::plain_file::read_all(entry.path(), kMaxCrashFileBytes, system::plain_file::Links::Refuse);
    if (!content) {
      if (system::plain_file::is_too_large(content.error())) {
        log::warn(kUploadLogTarget, "crash file removed unsent",
                  {log::display("path", entry.path().string()), log::display("error", content.error())});
        remove_quietly(entry.path());
      }
      continue;
    }
    // Bytes that are not UTF-8 (a crash file cut short in a character, or
    // damaged) are sent replaced rather than kept for ever.
    if (!system::utf::is_valid_utf8(*content)) *content = system::utf::lossy_utf8(*content);
    return CrashEntry{std::move(name), std::string(system::utf::first_scalars(*content, kMaxReportChars)), entry.path()};
  }
  return std::nullopt;
}

void sort_newest_first(std::vector<CrashEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const CrashEntry& a, const CrashEntry& b) {
    return std::tuple(sort_key(a.name), std::string_view(a.name)) > std::tuple(sort_key(b.name), std::string_view(b.name));
  });
}

std::string crash_endpoint(std::string_view broker_endpoint) {
  std::string url(broker_endpoint);
  if (const std::size_t at = url.find("wss://"); at != std::string::npos) url.replace(at, 6, "https://");
  if (const std::size_t at = url.find("ws://"); at != std::string::npos) url.replace(at, 5, "http://");
  while (url.ends_with("/ws")) url.resize(url.size() - 3);
  return fmt::format("{}/crash", url);
}

Result<std::string> report_body(std::string_view text, std::string_view os) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object()
      .member("version", first_line_word(text, 1))
      .member("role", first_line_word(text, 2))
      .member("os", os)
      .member("text", text)
      .end_object();
  if (auto done = writer.finish(); !done) return fail(Error(done.error()));
  return out;
}

void send_crash_reports(fs::path data_dir, runtime::Sender<session::Outgoing> outgoing, std::stop_token stop) {
  std::vector<CrashEntry> entries;
  const fs::path folder = data_dir / kCrashFolderName;
  // Only the real folder: the files of a folder a link leads to are not
  // crash files, and would be uploaded and deleted.
  std::error_code ec;
  const bool real_folder = fs::is_directory(fs::symlink_status(folder, ec));
  if (!real_folder && fs::is_symlink(fs::symlink_status(folder, ec))) {
    log::warn(kUploadLogTarget, "crash folder not read",
              {log::display("path", folder.string()), log::display("error", "a symbolic link, which is not followed")});
  }
  fs::directory_iterator it;
  if (real_folder) it = fs::directory_iterator(folder, ec);
  if (real_folder && !ec) {
    while (auto entry = list_crash_files(it)) entries.push_back(std::move(*entry));
  }
  sort_newest_first(entries);
  if (entries.size() > kKeptReports) {
    for (auto old = entries.begin() + kKeptReports; old != entries.end(); ++old) remove_quietly(old->path);
    entries.resize(kKeptReports);
  }

  const std::string endpoint = crash_endpoint(signal::endpoint::broker_endpoint());
  for (const CrashEntry& entry : entries) {
    if (auto error = deliver(entry, endpoint, stop)) {
      log::warn(kUploadLogTarget, "crash report kept for later", {log::display("error", *error)});
      break;
    }
    remove_quietly(entry.path);
  }

  (void)outgoing.send(session::Outgoing{session::Outgoing::CrashesSent{}});
}

}  // namespace zelk::crashes
