// The files channel task: listings, receiving, sending (on request and
// pushed by the local user), acknowledgements and resume, over the session's
// "files" data channel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/fs_win.hpp"
#include "files/messages.hpp"
#include "files/report.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "transport/data_channel.hpp"

namespace zelk::files {

// At most this many transfers open on one channel, both ways together.
inline constexpr std::size_t kMaxOpenTransfers = 64;

struct OutgoingRecord {
  std::string path;
  std::uint64_t acked = 0;
  std::uint32_t id = 0;
  bool started = false;
};

// The files the local user pushes to the viewer during one hosted session;
// outlives any one files task. Thread-safe: `mutex_` guards everything.
class OutgoingList {
 public:
  // Queues each path under the next even id that no live transfer holds and
  // wakes the files tasks; returns the ids given.
  std::vector<std::uint32_t> push(const std::vector<std::string>& paths);

  // The files task's side.
  struct Unit {};
  runtime::Receiver<Unit> subscribe();
  void clear_started();
  std::vector<OutgoingRecord> take_unstarted();
  void forget(std::uint32_t id);
  void set_acked(std::uint32_t id, std::uint32_t seq);
  bool holds(std::uint32_t id);
  std::vector<OutgoingRecord> records();
  // Ids that a viewer's own transfers hold, so that pushes skip them.
  void hold_viewer_id(std::uint32_t id);
  void release_viewer_id(std::uint32_t id);

 private:
  std::mutex mutex_;
  std::vector<OutgoingRecord> records_;
  std::uint32_t next_id_ = 0;
  std::map<std::uint32_t, int> viewer_ids_;
  std::vector<runtime::Sender<Unit>> wakers_;
};

using OutgoingListHandle = std::shared_ptr<OutgoingList>;

namespace xfer {

using transport::webrtc::DataChannelHandle;

// Sends one message as one text message; Dropped when the channel does not
// take it.
boost::asio::awaitable<Result<void, FilesError>> send_files_message(const DataChannelHandle& channel,
                                                                    const FilesMessage& message);

}  // namespace xfer

// Serves one "files" channel of a hosted session until it ends or a send on
// it fails. Runs on the async runtime; nobody waits for it. `clock` paces
// the warnings about malformed messages and must outlive the task.
boost::asio::awaitable<void> serve_files_channel(transport::webrtc::DataChannelHandle channel,
                                                 FilesContextHandle context, ReportSender reports,
                                                 OutgoingListHandle outgoing,
                                                 runtime::Clock& clock = runtime::default_clock());

}  // namespace zelk::files
