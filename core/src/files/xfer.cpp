#include "files/xfer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/variant.hpp"
#include "files/path.hpp"
#include "files/receive.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "system/utf.hpp"

namespace zelk::files {

namespace asio = boost::asio;
using transport::webrtc::DataChannelHandle;

namespace {

constexpr std::string_view kTarget = "zelk_remote_core::files::xfer";
constexpr std::size_t kPageSize = 200;
constexpr std::uint32_t kAckEvery = 64;

const std::string kIdInUse = "the transfer id is in use";
const std::string kTooMany = "too many transfers at once";

// Runs `fn` as one job on the blocking pool; nothing when the job ended
// without a result.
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

asio::awaitable<bool> stop_requested() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What a sending task owns across its blocking jobs.
struct SendCore {
  native::File file;
  blake3::Hasher hasher;
  std::vector<std::uint8_t> buffer;
};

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
  std::uint32_t seq = 0;
  std::uint64_t read_total = s.offset;
  while (!failure) {
    if (!s.context->files_allowed()) {
      failure = FilesError(FilesError::FilesKept{});
      break;
    }
    auto job2 = [core]() -> Result<std::size_t, IoError> {
      core->buffer.resize(kBlockSize);  // every block is read over; sized once
      std::size_t n = 0;
      while (n < kBlockSize) {
        auto got = core->file.read(std::span(core->buffer).subspan(n));
        if (!got) return fail(got.error());
        if (*got == 0) break;
        n += *got;
      }
      core->hasher.update(std::span<const std::uint8_t>(core->buffer).first(n));
      return n;
    };
    auto block = co_await run_job(pool, job2);
    if (!block) {
      failure = FilesError(FilesError::Dropped{});
      break;
    }
    if (!*block) {
      failure = FilesError(block->error());
      break;
    }
    const std::size_t n = **block;
    // A file that yields more than it held at opening (it grew, or it is
    // not data on disk) is a changed file: its bytes past that size are not
    // sent.
    if (n > s.size - std::min(read_total, s.size)) {
      failure = FilesError(FilesError::Changed{});
      break;
    }
    for (std::size_t at = 0; at < n && !failure; at += kChunkPayload) {
      if (co_await stop_requested()) co_return;
      const auto payload = std::span<const std::uint8_t>(core->buffer).subspan(at, std::min(kChunkPayload, n - at));
      auto frame = encode_chunk(s.id, seq, payload);
      auto sent = co_await s.channel->send_data(std::move(frame));
      if (!sent) failure = FilesError(FilesError::Dropped{});
      else ++seq;
    }
    read_total += n;
    if (n < kBlockSize) break;
  }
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

struct IncomingTransfer {
  std::string target;
  std::string part;
  std::shared_ptr<IncomingSlot> slot;
  std::uint32_t next_seq = 0;
  bool replace = false;
  native::FileIdentity identity;
  std::vector<std::uint8_t> pending;  // chunks received since the last ack point, not yet written
  std::uint64_t size = 0;             // as announced: a byte past it fails the receive
  std::uint64_t received = 0;         // the offset and every byte taken since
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
       asio::any_io_executor executor)
      : channel_(std::move(channel)),
        context_(std::move(context)),
        reports_(std::move(reports)),
        outgoing_(std::move(outgoing)),
        executor_(std::move(executor)) {}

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
  // A viewer may send malformed messages at will.
  log::ThrottledWarning ignored_{runtime::default_clock(), kTarget, "files message ignored"};
};

asio::awaitable<void> Task::run() {
  using namespace asio::experimental::awaitable_operators;
  auto wake = outgoing_->subscribe();
  outgoing_->clear_started();
  if (!co_await offer_pushed_files()) {
    end(false);  // sends started by this offering end on their own
    co_return;
  }
  for (;;) {
    auto got = co_await (channel_->next_event() || wake.recv());
    bool ok = true;
    if (got.index() == 1) {
      while (wake.try_recv()) {
      }
      ok = co_await offer_pushed_files();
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
  if (auto it = incoming_.find(m.id); it != incoming_.end()) drop_incoming(it);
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
  IncomingTransfer transfer{file.target,   file.part, std::make_shared<IncomingSlot>(), 0, m.replace,
                            file.identity, {},        m.size,                            m.offset};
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
  it->second.received += chunk->payload.size();
  // The chunks up to an ack point are gathered and written in one job (not a
  // job per chunk); the ack goes out only once they are written.
  auto& pending = it->second.pending;
  if (pending.capacity() == 0) pending.reserve(std::size_t{kAckEvery} * kChunkPayload);
  pending.insert(pending.end(), chunk->payload.begin(), chunk->payload.end());
  ++it->second.next_seq;
  if (it->second.next_seq % kAckEvery != 0) co_return true;
  std::vector<std::uint8_t> batch = std::move(pending);
  auto job8 = [slot = it->second.slot, &batch]() { return xfer::write_chunk(batch, *slot); };
  auto written = co_await run_job(context_->pool(), job8);
  if (!written || !*written) {
    std::string failure = written ? written->error().text() : FilesError(FilesError::Dropped{}).text();
    co_return co_await fail_incoming(std::move(failure), chunk->id);
  }
  it = incoming_.find(chunk->id);
  if (it == incoming_.end()) co_return true;
  batch.clear();  // the buffer goes back for the next batch, its memory kept
  it->second.pending = std::move(batch);
  const FilesMessage reply10 = message::Ack{chunk->id, chunk->seq};
  co_return co_await send(reply10);
}

asio::awaitable<bool> Task::on_done(const message::Done& m) {
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) co_return true;
  IncomingTransfer transfer = std::move(it->second);
  drop_incoming(it);
  auto job9 = [slot = transfer.slot, digest = m.blake3,
               &rest = transfer.pending]() -> Result<std::uint64_t, FilesError> {
    // The chunks since the last ack point first; the part file is closed
    // either way.
    auto written = xfer::write_chunk(rest, *slot);
    auto finished = xfer::finish_receive(digest, *slot);
    if (!written) return fail(written.error());
    return finished;
  };
  auto finished = co_await run_job(context_->pool(), job9);
  transfer.pending = {};  // written: the commit job's copy of the transfer needs none of it
  std::optional<FilesError> failure;
  std::uint64_t bytes = 0;
  if (!finished) failure = FilesError(FilesError::Dropped{});
  else if (!*finished) failure = finished->error();
  else bytes = **finished;
  if (!failure) {
    auto job10 = [context = context_, transfer]() {
      return fs_win::commit_part_file(*context, transfer.part, transfer.target, transfer.replace, transfer.identity);
    };
    auto committed = co_await run_job(context_->pool(), job10);
    if (!committed) failure = FilesError(FilesError::Dropped{});
    else if (!*committed) failure = committed->error();
  }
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
                                          OutgoingListHandle outgoing) {
  Task task(std::move(channel), std::move(context), std::move(reports), std::move(outgoing),
            co_await asio::this_coro::executor);
  co_await task.run();
}

}  // namespace zelk::files
