// The outcome of one transfer, as the session hears of it, and the forms the
// engine turns it into: the `transfer` event and the journal line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "journal/journal.hpp"
#include "pipe/event.hpp"
#include "runtime/channel.hpp"

namespace zelk::files {

struct TransferReport {
  bool incoming = false;  // from the viewer (a put)
  std::string path;       // the target, or the source file
  std::uint64_t bytes = 0;
  std::optional<std::string> error;  // none on success
  friend bool operator==(const TransferReport&, const TransferReport&) = default;
};

using ReportSender = runtime::Sender<TransferReport>;

// Never waits; dropped when the session no longer reads.
void report_transfer(const ReportSender& reports, bool incoming, std::string path, std::uint64_t bytes,
                     std::optional<std::string> error);

// Event `transfer` {sent, path, bytes, error}.
session::Event transfer_event(const TransferReport& report);
// `file_sent`, `file_received` or, with an error, `file_failed`.
session::EntryKind transfer_entry(std::string peer, const TransferReport& report);

}  // namespace zelk::files
