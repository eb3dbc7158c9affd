/*
 * Turns one transfer outcome into the report message, the `transfer` event and a journal entry.
 */
#include "files/report.hpp"

namespace zelk::files {

void report_transfer(const ReportSender& reports, bool incoming, std::string path, std::uint64_t bytes,
                     std::optional<std::string> error) {
  (void)reports.send(TransferReport{incoming, std::move(path), bytes, std::move(error)});
}

session::Event transfer_event(const TransferReport& report) {
  // `sent` is the inverse of `incoming`.
  return session::Event{session::Event::Transfer{!report.incoming, report.path, report.bytes, report.error}};
}

session::EntryKind transfer_entry(std::string peer, const TransferReport& report) {
  // An error wins over direction, so a failed receive is also `FileFailed`.
  if (report.error) return session::entry::FileFailed{std::move(peer), report.path, *report.error};
  if (report.incoming) return session::entry::FileReceived{std::move(peer), report.path, report.bytes};
  return session::entry::FileSent{std::move(peer), report.path, report.bytes};
}

}  // namespace zelk::files
