#include "files/xfer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/variant.hpp"
#include "files/path.hpp"
#include "files/receive.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "runtime/select.hpp"
#include "system/utf.hpp"

namespace zelk::files {

namespace asio = boost::asio;
using transport::webrtc::DataChannelHandle;

namespace {

constexpr std::string_view kTarget = "zelk_remote_core::files::xfer";
constexpr std::size_t kPageSize = 200;
constexpr std::uint32_t kAckEvery = 64;
// Whole batches a receive gathers while its writer is busy before it waits
// for the writer: the bound on what a fast sender can queue in memory.
constexpr std::size_t kQueuedBytes = std::size_t{2} * kAckEvery * kChunkPayload;

const std::string kIdInUse = "the transfer id is in use";
const std::string kTooMany = "too many transfers at once";

// Runs `fn` as one job on the blocking pool and resumes the caller on its
// own executor; nothing when the job ended without a result. The caller's
// callable lives until its co_await ends, so it is taken by reference (g++ 12
// destroys a lambda coroutine's captures twice).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_job(const runtime::BlockingPool& pool, F&& fn) {
  std::optional<std::invoke_result_t<F&>> out;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        asio::post(pool.executor, [&fn, &out, handler = std::move(handler)]() mutable {
          try {
            out.emplace(fn());
          } catch (...) {
            out.reset();
          }
          auto home = asio::get_associated_executor(handler);
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return out;
}

// Starts `fn` as one job on the blocking pool without waiting for it: its
// result comes through the returned receiver (nothing when the job ended
// without one), after which `then` runs on the pool thread.
template <class F, class Then>
runtime::OneshotReceiver<std::invoke_result_t<F&>> start_job(const runtime::BlockingPool& pool, F fn, Then then) {
  auto [tx, rx] = runtime::oneshot<std::invoke_result_t<F&>>();
  asio::post(pool.executor, [fn = std::move(fn), then = std::move(then), tx = std::move(tx)]() mutable {
    try {
      (void)tx.send(fn());
    } catch (...) {
      tx = {};  // an unsent result reads as none
    }
    then();
  });
  return std::move(rx);
}

// Passes the channel's events on until its end or until nobody takes them,
// so that the files task waits on them beside its other sources with the
// guarantee that a source which loses the wait keeps its item.
asio::awaitable<void> pump_events(DataChannelHandle channel, runtime::Sender<transport::webrtc::ChannelEvent> to) {
  for (;;) {
    auto event = co_await channel->next_event();
    if (!event) co_return;
    const bool closed = std::holds_alternative<transport::webrtc::ChannelClosed>(*event);
    if (!to.send(std::move(*event)) || closed) co_return;
  }
}

asio::awaitable<bool> stop_requested() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What a sending task owns across its blocking jobs; one read job at a
// time uses it.
struct SendCore {
  native::File file;
  blake3::Hasher hasher;
  std::vector<std::uint8_t> buffer;
};

// One block of the file as one blocking job read it: its chunk frames, ready
// to send, and its length.
struct ReadBlock {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t bytes = 0;
};

// Reads the next block into the digest and frames it as chunks of `id`
// numbered on from `seq`.
Result<ReadBlock, IoError> read_block(SendCore& core, std::uint32_t id, std::uint32_t seq) {
  core.buffer.resize(kBlockSize);  // every block is read over; sized once
  std::size_t n = 0;
  while (n < kBlockSize) {
    auto got = core.file.read(std::span(core.buffer).subspan(n));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    n += *got;
  }
  const auto bytes = std::span<const std::uint8_t>(core.buffer).first(n);
  core.hasher.update(bytes);
  ReadBlock block;
  block.bytes = n;
  block.frames.reserve((n + kChunkPayload - 1) / kChunkPayload);
  for (std::size_t at = 0; at < n; at += kChunkPayload) {
    block.frames.push_back(encode_chunk(id, seq++, bytes.subspan(at, std::min(kChunkPayload, n - at))));
  }
  return block;
}

struct SendState {
  DataChannelHandle channel;
  FilesContextHandle context;
  ReportSender reports;
  std::string path;
  std::uint32_t id = 0;
  std::shared_ptr<SendCore> core;
  std::uint64_t size = 0;
  std::int64_t stamp = 0;
  std::uint64_t offset = 0;
};

asio::awaitable<void> send_file(SendState s) {
  std::optional<FilesError> failure;
  const auto& pool = s.context->pool();
  auto core = s.core;
  auto job1 = [core, offset = s.offset]() -> Result<void, IoError> {
    if (auto r = core->file.seek(0); !r) return r;
    return hash_file_prefix(core->hasher, core->file, offset);
  };
  auto prefix = co_await run_job(pool, job1);
  if (!prefix) failure = FilesError(IoError::other("operation interrupted"));
  else if (!*prefix) failure = FilesError(prefix->error());
  // The next block is read while this one is sent: at most one read is out.
  using ReadJob = runtime::OneshotReceiver<Result<ReadBlock, IoError>>;
  auto read_from = [&pool, core, id = s.id](std::uint32_t seq) {
    return start_job(pool, [core, id, seq] { return read_block(*core, id, seq); }, [] {});
  };
  std::optional<ReadJob> ahead;
  if (!failure) ahead = read_from(0);
  std::uint32_t seq = 0;
  std::uint64_t read_total = s.offset;
  while (!failure) {
    if (!s.context->files_allowed()) {
      failure = FilesError(FilesError::FilesKept{});
      break;
    }
    ReadJob reading = std::move(*ahead);
    ahead.reset();
    auto block = co_await reading.recv();
    if (!block) {
      failure = FilesError(FilesError::Dropped{});
      break;
    }
    if (!*block) {
      failure = FilesError(block->error());
      break;
    }
    const std::size_t n = (*block)->bytes;
    // A file that yields more than it held at opening (it grew, or it is
    // not data on disk) is a changed file: its bytes past that size are not
    // sent.
    if (n > s.size - std::min(read_total, s.size)) {
      failure = FilesError(FilesError::Changed{});
      break;
    }
    read_total += n;
    if (n == kBlockSize) ahead = read_from(seq + static_cast<std::uint32_t>((*block)->frames.size()));
    for (auto& frame : (*block)->frames) {
      if (co_await stop_requested()) co_return;
      auto sent = co_await s.channel->send_data(std::move(frame));
      if (!sent) {
        failure = FilesError(FilesError::Dropped{});
        break;
      }
      ++seq;
    }
    if (n < kBlockSize) break;
  }
  // The file is not closed under a read still running.
  if (ahead) (void)co_await ahead->recv();
  if (!failure) {
    // The digest covers what was read; a file written meanwhile would still
    // "match", so a change of size or write time fails the copy instead.
    auto job3 = [core]() { return core->file.modified_stamp(); };
    auto stamp = co_await run_job(pool, job3);
    if (read_total != s.size || !stamp || !*stamp || **stamp != s.stamp) failure = FilesError(FilesError::Changed{});
  }
  if (co_await stop_requested()) co_return;
  if (!failure) {
    const std::string digest = blake3_hex(core->hasher);
    core->file.close();
    const FilesMessage done = message::Done{s.id, digest};
    auto sent = co_await xfer::send_files_message(s.channel, done);
    if (sent) co_return;
    failure = sent.error();
  }
  core->file.close();
  const std::string reason = failure->text();
  report_transfer(s.reports, false, s.path, s.size, reason);
  const FilesMessage failed = message::Failed{s.id, reason};
  (void)co_await xfer::send_files_message(s.channel, failed);
}

// What a receive's write job hands back: its outcome, and the batch's buffer
// for the next batch.
struct BatchWritten {
  Result<void, FilesError> result;
  std::vector<std::uint8_t> buffer;
};

struct IncomingTransfer {
  std::string target;
  std::string part;
  std::shared_ptr<IncomingSlot> slot;
  std::uint32_t next_seq = 0;
  bool replace = false;
  std::uint64_t size = 0;      // as announced: a byte past it fails the receive
  std::uint64_t received = 0;  // the offset and every byte taken since
  // Chunks taken and not yet handed to the writer; the first `whole` bytes
  // end at an ack point, each of `whole_acks` waiting for its chunks' write.
  std::vector<std::uint8_t> pending;
  std::size_t whole = 0;
  std::vector<std::uint32_t> whole_acks;
  // The one batch being written, if any, and the acks it carries. Batches
  // are written one at a time, in order.
  std::optional<runtime::OneshotReceiver<BatchWritten>> writing;
  std::vector<std::uint32_t> writing_acks;
  std::vector<std::uint8_t> spare;  // a written batch's buffer
};

struct OutgoingTransfer {
  std::string path;
  std::shared_ptr<asio::cancellation_signal> stop;
  std::uint64_t size = 0;
  bool viewer = false;  // asked for by a get, not pushed
};

// The state of one files task; owned by it.
class Task {
 public:
  Task(DataChannelHandle channel, FilesContextHandle context, ReportSender reports, OutgoingListHandle outgoing,
       asio::any_io_executor executor, runtime::Clock& clock)
      : channel_(std::move(channel)),
        context_(std::move(context)),
        reports_(std::move(reports)),
        outgoing_(std::move(outgoing)),
        executor_(std::move(executor)),
        ignored_(clock, kTarget, "files message ignored") {
    auto [tx, rx] = runtime::unbounded_channel<std::uint32_t>();
    written_tx_ = std::move(tx);
    written_rx_ = std::move(rx);
  }

  asio::awaitable<void> run();

 private:
  // Callers pass named messages: g++ 12 destroys a temporary that lives
  // across a suspension twice.
  asio::awaitable<bool> send(const FilesMessage& message) {
    auto sent = co_await xfer::send_files_message(channel_, message);
    co_return sent.has_value();
  }
  asio::awaitable<bool> offer_pushed_files();
  void start_send(std::uint32_t id, SourceFile source, std::uint64_t offset, bool viewer);
  void stop_send(std::map<std::uint32_t, OutgoingTransfer>::iterator it, bool cancel);
  asio::awaitable<bool> on_text(std::string_view bytes);
  asio::awaitable<bool> on_binary(const std::vector<std::uint8_t>& bytes);
  asio::awaitable<bool> on_list(const message::List& m);
  asio::awaitable<bool> on_get(const message::Get& m);
  asio::awaitable<bool> on_put(const message::Put& m);
  asio::awaitable<bool> on_done(const message::Done& m);
  void on_verified(std::uint32_t id);
  void start_write(IncomingTransfer& transfer, std::uint32_t id);
  asio::awaitable<bool> finish_write(std::uint32_t id);
  asio::awaitable<bool> on_written(std::uint32_t id);
  asio::awaitable<bool> fail_incoming(std::string reason, std::uint32_t id);
  asio::awaitable<void> end_transfer(std::string reason, std::uint32_t id);
  asio::awaitable<void> close_incoming(std::string reason, std::uint32_t id);
  void drop_incoming(std::map<std::uint32_t, IncomingTransfer>::iterator it);
  bool full() const { return incoming_.size() + sending_.size() >= kMaxOpenTransfers; }
  void end(bool stop_sends);

  DataChannelHandle channel_;
  FilesContextHandle context_;
  ReportSender reports_;
  OutgoingListHandle outgoing_;
  asio::any_io_executor executor_;
  std::map<std::uint32_t, IncomingTransfer> incoming_;
  std::map<std::uint32_t, OutgoingTransfer> sending_;
  // Write jobs name their receive here once their outcome is in.
  runtime::Sender<std::uint32_t> written_tx_;
  runtime::Receiver<std::uint32_t> written_rx_;
  // A viewer may send malformed messages at will.
  log::ThrottledWarning ignored_;
};

asio::awaitable<void> Task::run() {
  auto wake = outgoing_->subscribe();
  outgoing_->clear_started();
  if (!co_await offer_pushed_files()) {
    end(false);  // sends started by this offering end on their own
    co_return;
  }
  auto [events_tx, events] = runtime::unbounded_channel<transport::webrtc::ChannelEvent>();
  runtime::spawn(executor_, pump_events(channel_, std::move(events_tx)));
  for (;;) {
    auto got = co_await runtime::select(events, wake, written_rx_);
    bool ok = true;
    if (got.index() == 1) {
      while (wake.try_recv()) {
      }
      ok = co_await offer_pushed_files();
    } else if (got.index() == 2) {
      if (const auto& id = std::get<2>(got)) ok = co_await on_written(*id);
    } else {
      auto& event = std::get<0>(got);
      if (!event || std::holds_alternative<transport::webrtc::ChannelClosed>(*event)) break;
      if (const auto* text = std::get_if<transport::webrtc::TextMessage>(&*event)) {
        ok = co_await on_text(text->text);
      } else if (const auto* binary = std::get_if<transport::webrtc::BinaryMessage>(&*event)) {
        ok = co_await on_binary(binary->bytes);
      }
    }
    if (!ok) break;
  }
  // Part files stay for a resume: not with a write still going on in them.
  for (auto& [id, transfer] : incoming_) {
    if (transfer.writing) (void)co_await transfer.writing->recv();
  }
  end(true);
}

void Task::end(bool stop_sends) {
  for (auto& [id, send] : sending_) {
    if (stop_sends) send.stop->emit(asio::cancellation_type::terminal);
    if (send.viewer) outgoing_->release_viewer_id(id);
  }
  sending_.clear();
  // Part files stay on disk for a resume.
  for (auto it = incoming_.begin(); it != incoming_.end();) drop_incoming(it++);
}

asio::awaitable<bool> Task::offer_pushed_files() {
  for (auto& record : outgoing_->take_unstarted()) {
    auto job4 = [context = context_, path = record.path]() {
      return fs_win::open_source_file(*context, path);
    };
    auto opened = co_await run_job(context_->pool(), job4);
    if (!opened || !*opened) {
      const std::string reason = opened ? opened->error().text() : FilesError(FilesError::Dropped{}).text();
      outgoing_->forget(record.id);
      report_transfer(reports_, false, record.path, 0, reason);
      continue;
    }
    SourceFile source = std::move(**opened);
    const FilesMessage put = message::Put{record.id, last_component(source.path), source.size, record.acked, false};
    if (!co_await send(put)) co_return false;
    start_send(record.id, std::move(source), record.acked, false);
  }
  co_return true;
}

void Task::stop_send(std::map<std::uint32_t, OutgoingTransfer>::iterator it, bool cancel) {
  if (cancel) it->second.stop->emit(asio::cancellation_type::terminal);
  if (it->second.viewer) outgoing_->release_viewer_id(it->first);
  sending_.erase(it);
}

void Task::start_send(std::uint32_t id, SourceFile source, std::uint64_t offset, bool viewer) {
  if (auto it = sending_.find(id); it != sending_.end()) stop_send(it, true);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto core = std::make_shared<SendCore>();
  core->file = std::move(source.file);
  SendState state{channel_, context_, reports_, source.path, id, core, source.size, source.stamp, offset};
  asio::co_spawn(executor_, send_file(std::move(state)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& stopped) {
                     if (stopped.code() == asio::error::operation_aborted) return;
                     runtime::detail::terminate_with(std::current_exception());
                   } catch (...) {
                     runtime::detail::terminate_with(std::current_exception());
                   }
                 }));
  if (viewer) outgoing_->hold_viewer_id(id);
  sending_[id] = OutgoingTransfer{std::move(source.path), std::move(signal), source.size, viewer};
}

asio::awaitable<bool> Task::on_text(std::string_view bytes) {
  auto parsed = parse_files_message(system::utf::lossy_utf8(bytes));
  if (!parsed) {
    ignored_.occurred({log::display("error", parsed.error().text())});
    co_return true;
  }
  ignored_.write_due();
  auto& m = *parsed;
  if (const auto* list = std::get_if<message::List>(&m)) co_return co_await on_list(*list);
  if (const auto* get = std::get_if<message::Get>(&m)) co_return co_await on_get(*get);
  if (const auto* put = std::get_if<message::Put>(&m)) co_return co_await on_put(*put);
  if (const auto* done = std::get_if<message::Done>(&m)) co_return co_await on_done(*done);
  if (const auto* ack = std::get_if<message::Ack>(&m)) outgoing_->set_acked(ack->id, ack->seq);
  if (const auto* verified = std::get_if<message::Verified>(&m)) on_verified(verified->id);
  if (const auto* cancel = std::get_if<message::Cancel>(&m)) {
    std::string reason = "cancelled";
    co_await end_transfer(std::move(reason), cancel->id);
  }
  if (const auto* failed = std::get_if<message::Failed>(&m)) co_await end_transfer(failed->reason, failed->id);
  co_return true;
}

asio::awaitable<bool> Task::on_list(const message::List& m) {
  auto job5 = [context = context_, path = m.path]() {
    return fs_win::list_folder(*context, path);
  };
  auto listed = co_await run_job(context_->pool(), job5);
  if (!listed || !*listed) {
    const std::string reason = listed ? listed->error().text() : FilesError(FilesError::Dropped{}).text();
    const FilesMessage reply1 = message::Refused{m.path, reason};
    co_return co_await send(reply1);
  }
  auto& entries = **listed;
  std::size_t at = 0;
  do {
    const std::size_t take = std::min(kPageSize, entries.size() - at);
    message::Entries page{m.path, {}, at + take < entries.size()};
    page.entries.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(at + take)));
    const FilesMessage reply2 = std::move(page);
    if (!co_await send(reply2)) co_return false;
    at += take;
  } while (at < entries.size());
  co_return true;
}

asio::awaitable<bool> Task::on_get(const message::Get& m) {
  // The viewer's ids share one space with the host's pushes: a get may not
  // take over a push or a receive.
  if (outgoing_->holds(m.id) || incoming_.contains(m.id)) {
    const FilesMessage reply3 = message::Failed{m.id, kIdInUse};
    co_return co_await send(reply3);
  }
  if (!sending_.contains(m.id) && full()) {
    const FilesMessage reply4 = message::Failed{m.id, kTooMany};
    co_return co_await send(reply4);
  }
  auto job6 = [context = context_, path = m.path]() {
    return fs_win::open_source_file(*context, path);
  };
  auto opened = co_await run_job(context_->pool(), job6);
  if (!opened || !*opened) {
    const std::string reason = opened ? opened->error().text() : FilesError(FilesError::Dropped{}).text();
    const FilesMessage reply5 = message::Failed{m.id, reason};
    co_return co_await send(reply5);
  }
  if (m.offset > (*opened)->size) {
    const FilesMessage reply6 = message::Failed{m.id, FilesError(FilesError::Changed{}).text()};
    co_return co_await send(reply6);
  }
  start_send(m.id, std::move(**opened), m.offset, true);
  co_return true;
}

void Task::drop_incoming(std::map<std::uint32_t, IncomingTransfer>::iterator it) {
  outgoing_->release_viewer_id(it->first);
  incoming_.erase(it);
}

asio::awaitable<bool> Task::on_put(const message::Put& m) {
  if (outgoing_->holds(m.id) || sending_.contains(m.id)) {
    const FilesMessage reply7 = message::Failed{m.id, kIdInUse};
    co_return co_await send(reply7);
  }
  if (auto it = incoming_.find(m.id); it != incoming_.end()) {
    if (it->second.writing) (void)co_await it->second.writing->recv();
    drop_incoming(it);
  }
  if (full()) {
    const FilesMessage reply8 = message::Failed{m.id, kTooMany};
    co_return co_await send(reply8);
  }
  auto job7 = [context = context_, m]() {
    return fs_win::prepare_receive(*context, m.path, m.size, m.offset, m.replace);
  };
  auto prepared = co_await run_job(context_->pool(), job7);
  if (!prepared || !*prepared) {
    const std::string reason = prepared ? prepared->error().text() : FilesError(FilesError::Dropped{}).text();
    const FilesMessage reply9 = message::Failed{m.id, reason};
    co_return co_await send(reply9);
  }
  IncomingFile file = std::move(**prepared);
  log::info(kTarget, "receiving a file",
            {log::value("id", m.id), log::display("path", file.target), log::value("size", m.size),
             log::value("offset", m.offset)});
  IncomingTransfer transfer;
  transfer.target = file.target;
  transfer.part = file.part;
  transfer.slot = std::make_shared<IncomingSlot>();
  transfer.replace = m.replace;
  transfer.size = m.size;
  transfer.received = m.offset;
  transfer.slot->file = std::move(file);
  outgoing_->hold_viewer_id(m.id);
  incoming_[m.id] = std::move(transfer);
  co_return true;
}

asio::awaitable<bool> Task::on_binary(const std::vector<std::uint8_t>& bytes) {
  const auto chunk = decode_chunk(bytes);
  if (!chunk) co_return true;
  auto it = incoming_.find(chunk->id);
  if (it == incoming_.end()) co_return true;
  std::string reason;
  if (chunk->seq != it->second.next_seq) reason = "chunks arrived out of order";
  else if (chunk->payload.size() > kChunkPayload) reason = "a chunk is longer than 16384 bytes";
  else if (!context_->files_allowed()) reason = FilesError(FilesError::FilesKept{}).text();
  // Checked as the bytes arrive, not when their batch is written.
  else if (chunk->payload.size() > it->second.size - std::min(it->second.received, it->second.size)) {
    reason = FilesError(FilesError::Limit{too_large_text(it->second.size)}).text();
  }
  if (!reason.empty()) co_return co_await fail_incoming(std::move(reason), chunk->id);
  auto& transfer = it->second;
  transfer.received += chunk->payload.size();
  // Chunks are gathered up to each ack point and handed to the receive's one
  // writer in large batches; taking chunks goes on while it writes. The ack
  // goes out only once the chunks it covers are written.
  if (transfer.pending.capacity() == 0) transfer.pending.reserve(kQueuedBytes);
  transfer.pending.insert(transfer.pending.end(), chunk->payload.begin(), chunk->payload.end());
  ++transfer.next_seq;
  if (transfer.next_seq % kAckEvery != 0) co_return true;
  transfer.whole = transfer.pending.size();
  transfer.whole_acks.push_back(chunk->seq);
  if (transfer.writing && transfer.whole >= kQueuedBytes) {
    if (!co_await finish_write(chunk->id)) co_return false;
    it = incoming_.find(chunk->id);
    if (it == incoming_.end()) co_return true;
  }
  if (!it->second.writing) start_write(it->second, chunk->id);
  co_return true;
}

// Hands the whole batches of `pending` to a write job.
void Task::start_write(IncomingTransfer& transfer, std::uint32_t id) {
  std::vector<std::uint8_t> rest = std::move(transfer.spare);
  rest.assign(transfer.pending.begin() + static_cast<std::ptrdiff_t>(transfer.whole), transfer.pending.end());
  transfer.pending.resize(transfer.whole);
  std::vector<std::uint8_t> batch = std::exchange(transfer.pending, std::move(rest));
  transfer.whole = 0;
  transfer.writing_acks = std::exchange(transfer.whole_acks, {});
  auto write = [slot = transfer.slot, batch = std::move(batch)]() mutable {
    auto result = xfer::write_chunk(batch, *slot);
    batch.clear();  // the buffer goes back, its memory kept
    return BatchWritten{std::move(result), std::move(batch)};
  };
  transfer.writing = start_job(context_->pool(), std::move(write), [tx = written_tx_, id] { (void)tx.send(id); });
}

// Waits for the batch being written, if any, and sends its acks; a failed
// write fails the receive.
asio::awaitable<bool> Task::finish_write(std::uint32_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || !it->second.writing) co_return true;
  auto writing = std::move(*it->second.writing);
  it->second.writing.reset();
  const auto acks = std::exchange(it->second.writing_acks, {});
  auto written = co_await writing.recv();
  it = incoming_.find(id);
  if (it == incoming_.end()) co_return true;
  if (!written || !written->result) {
    std::string failure = written ? written->result.error().text() : FilesError(FilesError::Dropped{}).text();
    // Nothing taken after a failed write is written: it is not counted.
    it->second.pending.clear();
    co_return co_await fail_incoming(std::move(failure), id);
  }
  it->second.spare = std::move(written->buffer);
  for (const std::uint32_t seq : acks) {
    const FilesMessage ack = message::Ack{id, seq};
    if (!co_await send(ack)) co_return false;
  }
  co_return true;
}

// A write job is done: its acks go out and the batches gathered meanwhile
// are written next. A receive that already took the outcome ignores this.
asio::awaitable<bool> Task::on_written(std::uint32_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || !it->second.writing || !it->second.writing->ready()) co_return true;
  if (!co_await finish_write(id)) co_return false;
  it = incoming_.find(id);
  if (it != incoming_.end() && it->second.whole > 0) start_write(it->second, id);
  co_return true;
}

asio::awaitable<bool> Task::on_done(const message::Done& m) {
  if (!incoming_.contains(m.id)) co_return true;
  // The batches before the last ack point first, through the writer.
  if (!co_await finish_write(m.id)) co_return false;
  auto it = incoming_.find(m.id);
  if (it != incoming_.end() && it->second.whole > 0) {
    start_write(it->second, m.id);
    if (!co_await finish_write(m.id)) co_return false;
    it = incoming_.find(m.id);
  }
  if (it == incoming_.end()) co_return true;
  IncomingTransfer transfer = std::move(it->second);
  drop_incoming(it);
  auto job9 = [slot = transfer.slot, digest = m.blake3,
               &rest = transfer.pending]() -> Result<IncomingFile, FilesError> {
    // The chunks since the last ack point first; the part file stays open
    // only for the commit.
    auto written = xfer::write_chunk(rest, *slot);
    auto finished = xfer::finish_receive(digest, *slot);
    if (!written) return fail(written.error());
    return finished;
  };
  auto finished = co_await run_job(context_->pool(), job9);
  transfer.pending = {};  // written: its memory goes before the commit
  std::optional<FilesError> failure;
  std::uint64_t bytes = 0;
  if (!finished) failure = FilesError(FilesError::Dropped{});
  else if (!*finished) failure = finished->error();
  else bytes = (*finished)->written;
  if (!failure) {
    auto job10 = [context = context_, &received = **finished]() {
      return fs_win::commit_part_file(*context, received);
    };
    auto committed = co_await run_job(context_->pool(), job10);
    if (!committed) failure = FilesError(FilesError::Dropped{});
    else if (!*committed) failure = committed->error();
  }
  // Closed before the part file is deleted, also when the commit never ran.
  if (finished && *finished) (*finished)->file.close();
  if (failure) {
    auto job11 = [context = context_, part = transfer.part]() {
      return fs_win::delete_part_file(*context, part);
    };
    (void)co_await run_job(context_->pool(), job11);
    const std::string reason = failure->text();
    report_transfer(reports_, true, transfer.target, bytes, reason);
    const FilesMessage reply11 = message::Failed{m.id, reason};
    co_return co_await send(reply11);
  }
  report_transfer(reports_, true, transfer.target, bytes, std::nullopt);
  const FilesMessage reply12 = message::Verified{m.id};
  co_return co_await send(reply12);
}

void Task::on_verified(std::uint32_t id) {
  outgoing_->forget(id);
  auto it = sending_.find(id);
  if (it == sending_.end()) return;
  report_transfer(reports_, false, it->second.path, it->second.size, std::nullopt);
  stop_send(it, false);
}

asio::awaitable<void> Task::close_incoming(std::string reason, std::uint32_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) co_return;
  IncomingTransfer transfer = std::move(it->second);
  drop_incoming(it);
  if (transfer.writing) (void)co_await transfer.writing->recv();
  // The bytes taken in order, those still waiting for their ack point's
  // write included.
  std::uint64_t written = transfer.pending.size();
  {
    std::lock_guard lock(transfer.slot->mutex);
    if (transfer.slot->file) {
      written += transfer.slot->file->written;
      transfer.slot->file.reset();
    }
  }
  auto job12 = [context = context_, part = transfer.part]() {
    return fs_win::delete_part_file(*context, part);
  };
  (void)co_await run_job(context_->pool(), job12);
  report_transfer(reports_, true, transfer.target, written, std::move(reason));
}

asio::awaitable<bool> Task::fail_incoming(std::string reason, std::uint32_t id) {
  co_await close_incoming(reason, id);
  const FilesMessage reply13 = message::Failed{id, std::move(reason)};
  co_return co_await send(reply13);
}

asio::awaitable<void> Task::end_transfer(std::string reason, std::uint32_t id) {
  outgoing_->forget(id);
  if (auto it = sending_.find(id); it != sending_.end()) {
    report_transfer(reports_, false, it->second.path, it->second.size, reason);
    stop_send(it, true);
  }
  co_await close_incoming(std::move(reason), id);
}

}  // namespace

std::vector<std::uint32_t> OutgoingList::push(const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> ids;
  std::vector<runtime::Sender<Unit>> wake;
  {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) {
      // Skip ids a viewer's transfer or an earlier push still holds.
      auto taken = [&](std::uint32_t id) {
        return viewer_ids_.contains(id) ||
               std::any_of(records_.begin(), records_.end(), [id](const auto& r) { return r.id == id; });
      };
      std::uint32_t id = next_id_;
      for (std::uint32_t tries = 0; taken(id) && tries < (1u << 31); ++tries) id += 2;
      next_id_ = id + 2;
      records_.push_back(OutgoingRecord{path, 0, id, false});
      ids.push_back(id);
    }
    wake = wakers_;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (const auto& w : wake) (void)w.send(Unit{});
  }
  return ids;
}

runtime::Receiver<OutgoingList::Unit> OutgoingList::subscribe() {
  auto [tx, rx] = runtime::unbounded_channel<Unit>();
  std::lock_guard lock(mutex_);
  // Tasks that ended have dropped their receivers: their senders go too.
  std::erase_if(wakers_, [](const runtime::Sender<Unit>& w) { return !w.send(Unit{}); });
  wakers_.push_back(std::move(tx));
  return std::move(rx);
}

void OutgoingList::clear_started() {
  std::lock_guard lock(mutex_);
  for (auto& r : records_) r.started = false;
}

std::vector<OutgoingRecord> OutgoingList::take_unstarted() {
  std::lock_guard lock(mutex_);
  std::vector<OutgoingRecord> out;
  for (auto& r : records_) {
    if (r.started) continue;
    r.started = true;
    out.push_back(r);
  }
  return out;
}

void OutgoingList::forget(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [id](const OutgoingRecord& r) { return r.id == id; });
}

void OutgoingList::set_acked(std::uint32_t id, std::uint32_t seq) {
  std::lock_guard lock(mutex_);
  for (auto& r : records_) {
    if (r.id == id) {
      r.acked = (static_cast<std::uint64_t>(seq) + 1) * kChunkPayload;
      return;
    }
  }
}

bool OutgoingList::holds(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [id](const auto& r) { return r.id == id; });
}

std::vector<OutgoingRecord> OutgoingList::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

void OutgoingList::hold_viewer_id(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  ++viewer_ids_[id];
}

void OutgoingList::release_viewer_id(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = viewer_ids_.find(id);
  if (it != viewer_ids_.end() && --it->second <= 0) viewer_ids_.erase(it);
}

namespace xfer {

asio::awaitable<Result<void, FilesError>> send_files_message(const DataChannelHandle& channel,
                                                             const FilesMessage& message) {
  auto text = files_message_text(message);
  if (!text) co_return fail(FilesError(FilesError::Dropped{}));
  auto sent = co_await channel->send_text(std::move(*text));
  if (!sent) co_return fail(FilesError(FilesError::Dropped{}));
  co_return Result<void, FilesError>{};
}

}  // namespace xfer

asio::awaitable<void> serve_files_channel(DataChannelHandle channel, FilesContextHandle context, ReportSender reports,
                                          OutgoingListHandle outgoing, runtime::Clock& clock) {
  Task task(std::move(channel), std::move(context), std::move(reports), std::move(outgoing),
            co_await asio::this_coro::executor, clock);
  co_await task.run();
}

}  // namespace zelk::files
