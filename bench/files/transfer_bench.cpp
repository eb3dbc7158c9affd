// Files through the files task, each beside its reference measured in the
// same run in alternating rounds (see support/rounds.hpp), so that a loaded
// machine slows both alike:
// - 1 GiB got (the viewer writing the copy) and put over the in-memory
//   channel pair, beside `cp` of the same file in the page cache (`x_cp`;
//   `x_cp_flush` against `cp` and the flush of its copy, which a put pays at
//   its end and `cp` does not);
// - 256 MiB got and put over the loopback webrtcbin data channel of a peer
//   connection whose other end is the test viewer, beside the same bytes
//   sent over a second such channel alone, without the files task, the disk
//   or the digest (`x_alone`).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "../support/rounds.hpp"
#include "base/blake3.hpp"
#include "files/native.hpp"
#include "files/receive.hpp"
#include "files/xfer.hpp"
#include "runtime/frame_warning.hpp"
#include "runtime/runtime.hpp"
#include "support/webrtc_viewer.hpp"
#include "transport/certificate.hpp"
#include "transport/peer.hpp"

namespace {

namespace files = zelk::files;
namespace webrtc = zelk::transport::webrtc;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMemorySize = 1024 * kMiB;
constexpr std::uint64_t kChannelSize = 256 * kMiB;
constexpr const char* kSource = "C:\\Users\\alice\\big.bin";
constexpr const char* kUpload = "C:\\Users\\alice\\up.bin";

// A folder mounted as C: holding the source file of `size` bytes, written
// before any timing, and the files task's context on it. Removed at the end.
class Drive {
 public:
  Drive(const char* name, std::uint64_t size, const zelk::runtime::BlockingPool& pool)
      : folder_(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "Users/alice");
    const int fd = ::open(native(kSource).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(kMiB);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 3 + i / 4096);
    for (std::uint64_t at = 0; fd >= 0 && at < size; at += block.size()) {
      block[0] = static_cast<char>(at / kMiB);  // no two blocks alike
      ok_ = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ok_;
    }
    ok_ = fd >= 0 && ::close(fd) == 0 && ok_;
    files::FileRoots roots;
    roots.user_key = "alice";
    roots.profile = "C:\\Users\\alice";
    roots.drives = {"C:\\"};
    roots.mounts = {files::DriveMount{'C', folder_}};
    context_ = std::make_shared<files::FilesContext>(
        std::make_shared<std::atomic<bool>>(true), pool,
        files::RootsSource{[] { return zelk::Result<std::string, files::FilesError>("alice"); },
                           [roots] { return zelk::Result<files::FileRoots, files::FilesError>(roots); }});
  }
  ~Drive() { std::filesystem::remove_all(folder_); }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  bool ok() const { return ok_; }
  std::filesystem::path native(std::string_view windows_path) const {
    std::string rest(windows_path.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return folder_ / rest;
  }
  std::filesystem::path copy_path() const { return folder_ / "copy.bin"; }
  const files::FilesContextHandle& context() const { return context_; }

  // Serves `channel` as a hosted session's files task does.
  void serve(zelk::runtime::Runtime& rt, webrtc::DataChannelHandle channel) {
    auto [reports, reports_rx] = zelk::runtime::unbounded_channel<files::TransferReport>();
    reports_ = std::move(reports_rx);  // kept: a closed report channel is not what a session has
    zelk::runtime::spawn(rt, files::serve_files_channel(std::move(channel), context_, std::move(reports),
                                                        std::make_shared<files::OutgoingList>()));
  }

  // `cp` of the source, onto a fresh file, and then the flush of the copy
  // to the disk (which a put's receive does and `cp` does not); their times
  // in seconds, or nothing when either failed.
  struct CpTimes {
    double cp_s = 0;
    double flush_s = 0;
  };
  std::optional<CpTimes> cp() const {
    std::filesystem::remove(copy_path());
    const std::string command = "cp '" + native(kSource).string() + "' '" + copy_path().string() + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return std::nullopt;
    CpTimes times{zelk::bench::seconds_since(start), 0};
    const auto flushing = Clock::now();
    const int fd = ::open(copy_path().c_str(), O_WRONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    times.flush_s = zelk::bench::seconds_since(flushing);
    std::filesystem::remove(copy_path());
    if (!flushed) return std::nullopt;
    return times;
  }

 private:
  std::filesystem::path folder_;
  bool ok_ = true;
  files::FilesContextHandle context_;
  zelk::runtime::Receiver<files::TransferReport> reports_;
};

// `transfer` (false: it failed) against `cp` of the same file, in rounds.
// The file the transfer wrote, if any, is removed after its timing, as cp's
// copy is.
void compare_with_cp(benchmark::State& state, const Drive& drive, std::uint64_t size,
                     const std::function<bool()>& transfer, const std::filesystem::path& written = {}) {
  zelk::bench::Rounds rounds("cp");
  std::vector<double> flushes;
  const char* failed = nullptr;
  const auto ours = [&]() -> std::optional<double> {
    const auto took = zelk::bench::timed(transfer);
    if (!written.empty()) std::filesystem::remove(written);
    if (!took) failed = "the transfer failed";
    return took;
  };
  const auto theirs = [&]() -> std::optional<double> {
    const auto cp = drive.cp();
    if (!cp) {
      failed = "cp failed";
      return std::nullopt;
    }
    flushes.push_back(cp->flush_s);
    return cp->cp_s;
  };
  for (auto _ : state) {
    if (!rounds.run(ours, theirs)) return state.SkipWithError(failed);
    state.SetIterationTime(rounds.last());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  rounds.report(state);
  std::vector<double> flushed_ratios;
  for (std::size_t i = 0; i < flushes.size(); ++i)
    flushed_ratios.push_back(rounds.ours()[i] / (rounds.reference()[i] + flushes[i]));
  state.counters["MBps"] = static_cast<double>(size) / 1e6 / zelk::bench::median(rounds.ours());
  state.counters["cp_MBps"] = static_cast<double>(size) / 1e6 / zelk::bench::median(rounds.reference());
  state.counters["flush_ms"] = zelk::bench::median(flushes) * 1000;
  state.counters["x_cp_flush"] = zelk::bench::median(flushed_ratios);
}

// --- Over the in-memory channel pair: the viewer is one coroutine ---

// The chunks a viewer has taken and not yet written, hashed and written out
// together per 1 MiB through the files task's own file writing, as a viewer
// that writes large batches does.
class ChunkWriter {
 public:
  ChunkWriter(files::native::File& file, zelk::blake3::Hasher& hasher) : file_(file), hasher_(hasher) {
    batch_.reserve(kBatch);
  }
  // False once a write failed.
  bool add(std::span<const std::uint8_t> payload) {
    batch_.insert(batch_.end(), payload.begin(), payload.end());
    return batch_.size() < kBatch || flush();
  }
  bool flush() {
    hasher_.update(batch_);
    ok_ = ok_ && file_.write_all(batch_).has_value();
    batch_.clear();
    return ok_;
  }

 private:
  static constexpr std::size_t kBatch = 1 << 20;
  files::native::File& file_;
  zelk::blake3::Hasher& hasher_;
  bool ok_ = true;
  std::vector<std::uint8_t> batch_;
};

// A get whose chunks the viewer hashes and writes to `out`; true when the
// copy matches the digest and the viewer answered "verified".
boost::asio::awaitable<bool> memory_get(std::shared_ptr<webrtc::MemoryChannel> channel, std::uint32_t id,
                                        std::filesystem::path out) {
  const files::FilesMessage get = files::message::Get{id, kSource, 0};
  (void)co_await channel->send_text(*files::files_message_text(get));
  files::native::File file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  zelk::blake3::Hasher check;
  ChunkWriter writer(file, check);
  bool ok = file.is_open();
  for (;;) {
    auto event = co_await channel->next_event();
    if (!event) co_return false;
    if (const auto* binary = std::get_if<webrtc::BinaryMessage>(&*event)) {
      auto chunk = files::decode_chunk(binary->bytes);
      ok = ok && chunk && chunk->id == id;
      if (!ok) break;
      ok = writer.add(chunk->payload);
    } else if (const auto* text = std::get_if<webrtc::TextMessage>(&*event)) {
      auto parsed = files::parse_files_message(text->text);
      const auto* done = parsed ? std::get_if<files::message::Done>(&*parsed) : nullptr;
      ok = ok && writer.flush() && done != nullptr && done->blake3 == zelk::blake3::to_hex(check.finalize());
      break;
    }
  }
  file.close();
  const files::FilesMessage verified = files::message::Verified{id};
  (void)co_await channel->send_text(*files::files_message_text(verified));
  co_return ok;
}

// A put of the source read in 1 MiB blocks, at most 16 MiB ahead of the
// host's acknowledgements; true when the host answered "verified".
ZELK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<bool> memory_put(std::shared_ptr<webrtc::MemoryChannel> channel, std::uint32_t id,
                                        std::filesystem::path source, std::uint64_t size) {
  constexpr std::uint64_t kWindow = 16;  // MiB
  const files::FilesMessage put = files::message::Put{id, kUpload, size, 0, true};
  (void)co_await channel->send_text(*files::files_message_text(put));
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return false;
  zelk::blake3::Hasher hasher;
  std::vector<std::uint8_t> block(kMiB);
  std::uint32_t seq = 0;
  std::uint64_t sent_mib = 0;
  std::uint64_t acked_mib = 0;
  std::optional<files::FilesMessage> ended;  // a "failed" that came early
  ssize_t n = 0;
  while (!ended && (n = ::read(fd, block.data(), block.size())) > 0) {
    const auto bytes = std::span<const std::uint8_t>(block).first(std::size_t(n));
    hasher.update(bytes);
    for (std::size_t at = 0; at < bytes.size(); at += files::kChunkPayload) {
      (void)channel->send_binary(files::encode_chunk(id, seq++, bytes.subspan(at, std::min(files::kChunkPayload, bytes.size() - at))));
    }
    ++sent_mib;
    while (!ended && sent_mib - acked_mib > kWindow) {
      auto event = co_await channel->next_event();
      const auto* text = event ? std::get_if<webrtc::TextMessage>(&*event) : nullptr;
      if (!event) co_return false;
      if (text == nullptr) continue;
      auto parsed = files::parse_files_message(text->text);
      if (!parsed) continue;
      if (const auto* ack = std::get_if<files::message::Ack>(&*parsed)) acked_mib = (std::uint64_t{ack->seq} + 1) / 64;
      else ended = std::move(*parsed);
    }
  }
  ::close(fd);
  if (n < 0 || ended) co_return false;
  const files::FilesMessage done = files::message::Done{id, zelk::blake3::to_hex(hasher.finalize())};
  (void)co_await channel->send_text(*files::files_message_text(done));
  for (;;) {
    auto event = co_await channel->next_event();
    if (!event) co_return false;
    const auto* text = std::get_if<webrtc::TextMessage>(&*event);
    if (text == nullptr) continue;
    auto parsed = files::parse_files_message(text->text);
    if (parsed && std::holds_alternative<files::message::Ack>(*parsed)) continue;
    co_return parsed && std::holds_alternative<files::message::Verified>(*parsed);
  }
}
ZELK_ASIO_FRAME_WARNING_ON

class MemoryScene {
 public:
  MemoryScene() : drive_("zelk-transfer-bench-memory", kMemorySize, rt_.blocking_pool()) {
    auto [host, viewer] = webrtc::make_memory_channel_pair("files");
    host->open();
    drive_.serve(rt_, host);
    viewer_ = viewer;
    (void)rt_.block_on(viewer_->next_event());
  }
  ~MemoryScene() {
    viewer_->close();
    rt_.stop();
    rt_.join();
  }

  zelk::runtime::Runtime rt_{zelk::runtime::RuntimeOptions{2, 2}};
  Drive drive_;
  std::shared_ptr<webrtc::MemoryChannel> viewer_;
  std::uint32_t id_ = 0;
};

void get_1gib_in_memory(benchmark::State& state) {
  MemoryScene scene;
  if (!scene.drive_.ok()) return state.SkipWithError("cannot write the source file");
  const auto out = scene.drive_.native("C:\\Users\\alice\\got.bin");
  compare_with_cp(state, scene.drive_, kMemorySize, [&] {
    return scene.rt_.block_on(memory_get(scene.viewer_, ++scene.id_, out));
  }, out);
}
BENCHMARK(get_1gib_in_memory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void put_1gib_in_memory(benchmark::State& state) {
  MemoryScene scene;
  if (!scene.drive_.ok()) return state.SkipWithError("cannot write the source file");
  const auto source = scene.drive_.native(kSource);
  compare_with_cp(state, scene.drive_, kMemorySize, [&] {
    return scene.rt_.block_on(memory_put(scene.viewer_, ++scene.id_, source, kMemorySize)) &&
           std::filesystem::file_size(scene.drive_.native(kUpload)) == kMemorySize;
  }, scene.drive_.native(kUpload));
}
BENCHMARK(put_1gib_in_memory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// --- Over the loopback webrtcbin data channel: the test viewer's thread ---

class ChannelScene {
 public:
  // `files_task` false leaves the host's end of the channel to the benchmark
  // and puts no file on the drive.
  explicit ChannelScene(bool files_task = true)
      : drive_(files_task ? "zelk-transfer-bench-channel" : "zelk-transfer-bench-channel-alone",
               files_task ? kChannelSize : 0, rt_.blocking_pool()) {
    auto certificate = webrtc::generate_certificate();
    if (!certificate) return;
    auto built = rt_.block_on(webrtc::build_peer_connection(Clock::now(), *certificate, {}, 1,
                                                            boost::asio::ip::address_v4::loopback(), false));
    if (!built) return;
    link_.emplace(std::move(*built));
    auto offer = rt_.block_on(webrtc::gather_offer(*link_));
    if (!offer) return;
    auto answer = viewer_.answer(*offer);
    if (!answer) return;
    if (!rt_.block_on(webrtc::connect_peer(*link_, std::move(*answer)))) return;
    if (files_task) drive_.serve(rt_, link_->files);
    ready_ = viewer_.wait_for([](const zelk::test::ViewerSeen& seen) {
      const auto* channel = seen.channel("files");
      return channel != nullptr && channel->open;
    });
  }
  ~ChannelScene() {
    if (link_) webrtc::close_peer(*link_->pc);
    rt_.stop();
    rt_.join();
  }

  bool ready() const { return ready_ && drive_.ok(); }

  // The next message of the files channel, parsed; nothing for a chunk.
  std::optional<files::FilesMessage> next_text(std::optional<zelk::test::ChannelMessage>& m) {
    m = viewer_.next_channel_message("files", std::chrono::seconds(60));
    if (!m || m->binary) return std::nullopt;
    auto parsed = files::parse_files_message(m->bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  bool send(const files::FilesMessage& message) {
    auto text = files::files_message_text(message);
    return text && viewer_.send_text("files", *text);
  }

  zelk::runtime::Runtime rt_{zelk::runtime::RuntimeOptions{2, 2}};
  Drive drive_;
  zelk::test::WebrtcViewer viewer_;
  std::optional<webrtc::PeerLink> link_;
  bool ready_ = false;
  std::uint32_t id_ = 0;
};

// The same bytes as the transfers as 16 KiB binary messages from the
// host's end of `scene` (its buffered-amount wait included) to the viewer.
bool send_over_channel_alone(ChannelScene& scene) {
  static const std::vector<std::uint8_t> message(files::kChunkHeader + files::kChunkPayload, 7);
  constexpr std::uint64_t kMessages = kChannelSize / files::kChunkPayload;
  const auto send_all = [](webrtc::DataChannelHandle channel) -> boost::asio::awaitable<bool> {
    for (std::uint64_t i = 0; i < kMessages; ++i) {
      if (!co_await channel->send_data(message)) co_return false;
    }
    co_return true;
  };
  auto sent = std::async(std::launch::async, [&] { return scene.rt_.block_on(send_all(scene.link_->files)); });
  std::uint64_t got = 0;
  while (got < kMessages) {
    auto m = scene.viewer_.next_channel_message("files", std::chrono::seconds(60));
    if (!m) break;
    got += m->binary && m->bytes.size() == message.size() ? 1 : 0;
  }
  return sent.get() && got == kMessages;
}

// `transfer` over a scene's data channel (false: it failed) against the
// same bytes over a second peer connection's channel alone, in rounds. The file
// the transfer wrote is removed after its timing.
void compare_with_channel_alone(benchmark::State& state, const std::function<bool()>& transfer,
                                const std::filesystem::path& written) {
  ChannelScene alone(false);
  if (!alone.ready()) return state.SkipWithError("no second data channel for the reference");
  zelk::bench::Rounds rounds("alone");
  const char* failed = nullptr;
  const auto ours = [&]() -> std::optional<double> {
    const auto took = zelk::bench::timed(transfer);
    std::filesystem::remove(written);
    if (!took) failed = "the transfer failed";
    return took;
  };
  const auto theirs = [&]() -> std::optional<double> {
    const auto took = zelk::bench::timed([&] { return send_over_channel_alone(alone); });
    if (!took) failed = "the channel alone failed";
    return took;
  };
  for (auto _ : state) {
    if (!rounds.run(ours, theirs)) return state.SkipWithError(failed);
    state.SetIterationTime(rounds.last());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChannelSize));
  rounds.report(state);
  state.counters["MBps"] = static_cast<double>(kChannelSize) / 1e6 / zelk::bench::median(rounds.ours());
  state.counters["alone_MBps"] = static_cast<double>(kChannelSize) / 1e6 / zelk::bench::median(rounds.reference());
}

void get_256mib_over_data_channel(benchmark::State& state) {
  ChannelScene scene;
  if (!scene.ready()) return state.SkipWithError("no data channel");
  const auto out = scene.drive_.native("C:\\Users\\alice\\got.bin");
  compare_with_channel_alone(state, [&] {
    const std::uint32_t id = ++scene.id_;
    if (!scene.send(files::message::Get{id, kSource, 0})) return false;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    zelk::blake3::Hasher check;
    bool ok = fd >= 0;
    for (;;) {
      std::optional<zelk::test::ChannelMessage> m;
      auto text = scene.next_text(m);
      if (!m) return false;
      if (m->binary) {
        auto chunk = files::decode_chunk(std::span(reinterpret_cast<const std::uint8_t*>(m->bytes.data()), m->bytes.size()));
        check.update(chunk->payload);
        ok = ::write(fd, chunk->payload.data(), chunk->payload.size()) == ssize_t(chunk->payload.size()) && ok;
        continue;
      }
      const auto* done = text ? std::get_if<files::message::Done>(&*text) : nullptr;
      ok = ok && done != nullptr && done->blake3 == zelk::blake3::to_hex(check.finalize());
      break;
    }
    return fd >= 0 && ::close(fd) == 0 && ok && scene.send(files::message::Verified{id});
  }, out);
}
BENCHMARK(get_256mib_over_data_channel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void put_256mib_over_data_channel(benchmark::State& state) {
  ChannelScene scene;
  if (!scene.ready()) return state.SkipWithError("no data channel");
  const auto source = scene.drive_.native(kSource);
  compare_with_channel_alone(state, [&] {
    const std::uint32_t id = ++scene.id_;
    if (!scene.send(files::message::Put{id, kUpload, kChannelSize, 0, true})) return false;
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    zelk::blake3::Hasher hasher;
    std::vector<std::uint8_t> block(kMiB);
    std::uint32_t seq = 0;
    ssize_t n = 0;
    bool ok = true;
    while (ok && (n = ::read(fd, block.data(), block.size())) > 0) {
      const auto bytes = std::span<const std::uint8_t>(block).first(std::size_t(n));
      hasher.update(bytes);
      for (std::size_t at = 0; ok && at < bytes.size(); at += files::kChunkPayload) {
        ok = scene.viewer_.send_binary(
            "files", files::encode_chunk(id, seq++, bytes.subspan(at, std::min(files::kChunkPayload, bytes.size() - at))));
      }
    }
    ::close(fd);
    ok = ok && n == 0 && scene.send(files::message::Done{id, zelk::blake3::to_hex(hasher.finalize())});
    while (ok) {
      std::optional<zelk::test::ChannelMessage> m;
      auto text = scene.next_text(m);
      if (!text) return false;
      if (std::holds_alternative<files::message::Ack>(*text)) continue;
      ok = std::holds_alternative<files::message::Verified>(*text);
      break;
    }
    return ok && std::filesystem::file_size(scene.drive_.native(kUpload)) == kChannelSize;
  }, scene.drive_.native(kUpload));
}
BENCHMARK(put_256mib_over_data_channel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
