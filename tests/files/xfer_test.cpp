#include "files/xfer.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/mapped_drives.hpp"

namespace zelk::files {
namespace {

using transport::webrtc::BinaryMessage;
using transport::webrtc::ChannelEvent;
using transport::webrtc::MemoryChannel;
using transport::webrtc::TextMessage;

std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The longest the test waits for one step of the files task: a message, a
// report, a file let go. A step is at most one block read and hashed or one
// batch written, a mebibyte each (milliseconds on a quiet machine, under Wine
// too), so this holds on a machine many times slower; it is also well inside
// the time CTest gives a test under Wine, so a step that never comes fails
// naming itself rather than being killed with the whole test.
constexpr std::chrono::seconds kStepLimit{20};

std::string digest_of(std::string_view bytes) { return blake3::to_hex(blake3::hash(bytes)); }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Waits until the files task of a closed link has let go of a part file:
// until a second writer could hold it.
void wait_until_released(const FileRoots& roots, const std::string& part) {
  const auto until = std::chrono::steady_clock::now() + kStepLimit;
  for (;;) {
    auto held = native::open_part(roots, part, false);
    if (held) return;
    ASSERT_EQ(held.error().text(), "another transfer is writing this file");
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the closed link's files task still holds " << part;
    std::this_thread::yield();
  }
}

#ifndef _WIN32

// Caps the size of the files this process writes: a write past the cap fails
// with EFBIG (its signal ignored) until the cap goes.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{std::min(bytes, old_.rlim_max), old_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};
#endif

// The viewer's end of one files channel, driven step by step from the test.
class Viewer {
 public:
  Viewer(runtime::Runtime& rt, std::shared_ptr<MemoryChannel> end) : rt_(rt), end_(std::move(end)) {}

  void send(const FilesMessage& message) {
    ASSERT_TRUE(rt_.block_on(end_->send_text(*files_message_text(message))).has_value());
  }
  void send_raw(std::string text) { ASSERT_TRUE(rt_.block_on(end_->send_text(std::move(text))).has_value()); }
  void chunk(std::uint32_t id, std::uint32_t seq, std::string_view payload) {
    ASSERT_TRUE(end_->send_binary(encode_chunk(id, seq, bytes_of(payload))).has_value());
  }
  // Sends `bytes` as chunks numbered from 0.
  void chunks(std::uint32_t id, std::string_view bytes) {
    std::uint32_t seq = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunkPayload) chunk(id, seq++, bytes.substr(at, kChunkPayload));
  }

  // The next message or chunk, or the close; nothing when none came within
  // the step limit, which fails the test naming `awaited` at the caller's line.
  std::optional<ChannelEvent> next(std::string_view awaited,
                                   const std::source_location& where = std::source_location::current()) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto got = rt_.block_on(end_->next_event() || runtime::default_clock().sleep_for(kStepLimit));
      if (got.index() == 1) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "the viewer waited " << kStepLimit.count() << " s for " << awaited << " in vain";
        return std::nullopt;
      }
      auto& event = std::get<0>(got);
      if (!event) return transport::webrtc::ChannelClosed{};
      if (std::holds_alternative<TextMessage>(*event) || std::holds_alternative<BinaryMessage>(*event) ||
          std::holds_alternative<transport::webrtc::ChannelClosed>(*event)) {
        return std::move(*event);
      }
    }
  }
  // The next files message, described by `awaited` should it not come.
  FilesMessage message(std::string_view awaited,
                       const std::source_location& where = std::source_location::current()) {
    ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "awaiting " + std::string(awaited));
    auto event = next(awaited, where);
    if (!event) return message::Cancel{};
    const auto* text = std::get_if<TextMessage>(&*event);
    if (!text) {
      ADD_FAILURE() << "a chunk or the close came where a message was expected";
      return message::Cancel{};
    }
    auto parsed = parse_files_message(text->text);
    EXPECT_TRUE(parsed.has_value()) << text->text;
    return parsed ? *parsed : FilesMessage(message::Cancel{});
  }
  // The next files message must be `wanted`.
  void expect(const FilesMessage& wanted, const std::source_location& where = std::source_location::current()) {
    const std::string text = files_message_text(wanted).value_or("(a message without a text form)");
    ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "awaiting " + text);
    EXPECT_EQ(message(text, where), wanted);
  }
  // Chunks of `id` until its done; returns the bytes and the digest.
  std::pair<std::string, std::string> receive(std::uint32_t id,
                                              const std::source_location& where = std::source_location::current()) {
    ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "receiving transfer " + std::to_string(id));
    std::string bytes;
    std::uint32_t seq = 0;
    for (;;) {
      auto event = next("chunk " + std::to_string(seq) + " or the done of transfer " + std::to_string(id), where);
      if (!event) return {bytes, "(none in time)"};
      if (const auto* binary = std::get_if<BinaryMessage>(&*event)) {
        auto frame = decode_chunk(binary->bytes);
        EXPECT_EQ(frame->id, id);
        EXPECT_EQ(frame->seq, seq++);
        EXPECT_LE(frame->payload.size(), kChunkPayload);
        bytes.append(frame->payload.begin(), frame->payload.end());
        continue;
      }
      const auto* text = std::get_if<TextMessage>(&*event);
      if (!text) return {bytes, "(closed)"};
      auto parsed = parse_files_message(text->text);
      if (const auto* done = std::get_if<message::Done>(&*parsed)) {
        EXPECT_EQ(done->id, id);
        return {bytes, done->blake3};
      }
      ADD_FAILURE() << "unexpected " << text->text;
      return {bytes, ""};
    }
  }
  void close() { end_->close(); }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<MemoryChannel> end_;
};

class FilesChannel : public ::testing::Test {
 protected:
  FilesChannel() {
    auto [tx, rx] = runtime::unbounded_channel<TransferReport>();
    reports_tx_ = std::move(tx);
    reports_ = std::move(rx);
    context_ = std::make_shared<FilesContext>(allowed_, rt_.blocking_pool(), drives_.source());
  }
  ~FilesChannel() override { rt_.stop(); rt_.join(); }

  // A new link: a fresh channel and files task, sharing the session's state.
  Viewer connect() {
    auto [host, viewer] = transport::webrtc::make_memory_channel_pair("files");
    host->open();
    runtime::spawn(rt_, serve_files_channel(host, context_, reports_tx_, outgoing_));
    Viewer v(rt_, viewer);
    using namespace boost::asio::experimental::awaitable_operators;
    auto opened = rt_.block_on(viewer->next_event() || runtime::default_clock().sleep_for(kStepLimit));
    const auto* event = std::get_if<0>(&opened);
    EXPECT_TRUE(event && *event && std::holds_alternative<transport::webrtc::ChannelOpened>(**event))
        << "the channel did not open within " << kStepLimit.count() << " s";
    return v;
  }

  // The text the file operations take for a path on the mapped drives.
  std::string at(std::string_view path) const { return drives_.path(path); }

  TransferReport report(const std::source_location& where = std::source_location::current()) {
    auto got = rt_.block_on(runtime::select(reports_, runtime::default_clock().sleep_for(kStepLimit)));
    if (got.index() == 1) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "no transfer report came within " << kStepLimit.count() << " s";
      return TransferReport{};
    }
    auto& report = std::get<0>(got);
    EXPECT_TRUE(report.has_value());
    return report.value_or(TransferReport{});
  }
  bool no_report() { return !reports_.try_recv().has_value(); }

  // Goes after the runtime: the tasks' frames, which the runtime's end
  // destroys, may still hold files open in these folders, and under Wine
  // deleting a file that is still open in the process never returned.
  test::MappedDrives drives_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4}};
  std::shared_ptr<std::atomic<bool>> allowed_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FilesContext> context_;
  runtime::Sender<TransferReport> reports_tx_;
  runtime::Receiver<TransferReport> reports_;
  OutgoingListHandle outgoing_ = std::make_shared<OutgoingList>();
};

TEST_F(FilesChannel, GetsAFiveMegabyteFileVerifiedByItsDigest) {
  const std::string content = pattern(5 * 1000 * 1000 + 17);
  const std::string big = at("C:\\Users\\alice\\Documents\\big.bin");
  test::write_file(drives_.native(big), content);
  auto viewer = connect();
  viewer.send(message::Get{9, big, 0});
  auto [bytes, digest] = viewer.receive(9);
  EXPECT_TRUE(bytes == content);
  EXPECT_EQ(digest, digest_of(content));
  viewer.send(message::Verified{9});
  EXPECT_EQ(report(), (TransferReport{false, big, content.size(), std::nullopt}));

  // Resumed from 1 MiB: chunk 0 carries byte 1,048,576, the digest the whole file.
  viewer.send(message::Get{11, big, 1 << 20});
  auto [rest, whole] = viewer.receive(11);
  EXPECT_TRUE(rest == content.substr(1 << 20));
  EXPECT_EQ(whole, digest_of(content));
  viewer.send(message::Get{12, big, content.size() + 1});
  viewer.expect(message::Failed{12, "the file changed while it was being sent"});
}

TEST_F(FilesChannel, APutCutAfterSeventyChunksResumesFromOneMebibyte) {
  const std::string content = pattern(3 * (1 << 20) + 999, 2);
  const std::string target = at("C:\\Users\\alice\\Documents\\up.bin");
  {
    auto viewer = connect();
    viewer.send(message::Put{1, target, content.size(), 0, false});
    viewer.chunks(1, content.substr(0, 70 * kChunkPayload));
    viewer.expect(message::Ack{1, 63});
    viewer.close();
  }
  // The part file stays for the resume, holding only the acknowledged
  // chunks; nothing was reported.
  const auto part = drives_.native(target + ".zelk-part");
  EXPECT_FALSE(std::filesystem::exists(drives_.native(target)));
  wait_until_released(drives_.roots, target + ".zelk-part");
  EXPECT_EQ(std::filesystem::file_size(part), std::uintmax_t{1} << 20);
  auto viewer = connect();
  viewer.send(message::Put{1, target, content.size(), 1 << 20, false});
  viewer.chunks(1, content.substr(1 << 20));
  viewer.send(message::Done{1, digest_of(content)});
  // Acks count the chunks of this transfer: 63, 127 after the resume.
  viewer.expect(message::Ack{1, 63});
  viewer.expect(message::Ack{1, 127});
  viewer.expect(message::Verified{1});
  EXPECT_EQ(report(), (TransferReport{true, target, content.size(), std::nullopt}));
  EXPECT_TRUE(test::read_file(drives_.native(target)) == content);
  EXPECT_FALSE(std::filesystem::exists(part));
}

// Chunks are written in batches up to each ack point: an ack comes only once
// every chunk it covers is in the part file, and the chunks after the last
// ack point are written before the digest is checked.
TEST_F(FilesChannel, AnAckComesOnlyOnceItsChunksAreWritten) {
  const std::string content = pattern(2 * 64 * kChunkPayload + 3 * kChunkPayload + 7, 4);
  const std::string target = at("C:\\Users\\alice\\Documents\\batched.bin");
  const auto part = drives_.native(target + std::string(kPartSuffix));
  auto viewer = connect();
  viewer.send(message::Put{2, target, content.size(), 0, false});
  viewer.chunks(2, content);
  for (const std::uint32_t seq : {63u, 127u}) {
    viewer.expect(message::Ack{2, seq});
    EXPECT_GE(std::filesystem::file_size(part), (std::uint64_t{seq} + 1) * kChunkPayload) << "ack " << seq;
  }
  viewer.send(message::Done{2, digest_of(content)});
  viewer.expect(message::Verified{2});
  EXPECT_EQ(report(), (TransferReport{true, target, content.size(), std::nullopt}));
  EXPECT_TRUE(test::read_file(drives_.native(target)) == content);
}

#ifndef _WIN32
// A write that fails ends the transfer with the write's own text, and the
// part file goes: at an ack point no ack comes for the chunks; at the done,
// the chunks after the last ack point fail before any digest is checked.
TEST_F(FilesChannel, AFailedWriteFailsTheTransferWithItsText) {
  const std::string content = pattern(2 * 64 * kChunkPayload + 5, 5);
  const std::string why = FilesError(IoError::from_errno(EFBIG)).text();
  struct Case {
    std::uint32_t id;
    std::string name;
    rlim_t cap;
    std::vector<std::uint32_t> acks;
    std::uint64_t reported;
  };
  const Case cases[] = {
      {20, "second-batch.bin", 64 * kChunkPayload + 100, {63}, 64 * kChunkPayload},
      {21, "after-last-ack.bin", 128 * kChunkPayload + 2, {63, 127}, 0},
  };
  auto viewer = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "C:\\Users\\alice\\Documents\\" + c.name;
    {
      FileSizeCap cap(c.cap);
      viewer.send(message::Put{c.id, target, content.size(), 0, false});
      viewer.chunks(c.id, content);
      viewer.send(message::Done{c.id, digest_of(content)});
      for (const std::uint32_t seq : c.acks) {
        viewer.expect(message::Ack{c.id, seq});
      }
      viewer.expect(message::Failed{c.id, why});
    }
    EXPECT_EQ(report(), (TransferReport{true, target, c.reported, why})) << c.name;
    EXPECT_FALSE(std::filesystem::exists(drives_.native(target + std::string(kPartSuffix)))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(drives_.native(target))) << c.name;
  }
  viewer.send(message::List{""});  // a round trip: nothing else was sent
  EXPECT_TRUE(std::holds_alternative<message::Entries>(viewer.message("the entries that end the round trip")));
  EXPECT_TRUE(no_report());
}
#endif

TEST_F(FilesChannel, APushSurvivesALinkReplacement) {
  const std::string content = pattern(2 * (1 << 20) + 5, 3);
  const std::string source = at("C:\\Users\\alice\\Documents\\push.bin");
  test::write_file(drives_.native(source), content);
  EXPECT_EQ(outgoing_->push({source}), (std::vector<std::uint32_t>{0}));
  {
    auto viewer = connect();
    viewer.expect(message::Put{0, "push.bin", content.size(), 0, false});
    viewer.send(message::Ack{0, 63});
    // The resume point is the acknowledged block; let the task record it
    // before the link goes, as a live link would have.
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto records = outgoing_->records();
          return !records.empty() && records.front().acked != 0;
        },
        kStepLimit))
        << "the push's acknowledged block was not recorded";
    viewer.close();
  }
  while (reports_.try_recv()) {
  }  // the first link's sender may have failed on the closed channel
  auto viewer = connect();
  viewer.expect(message::Put{0, "push.bin", content.size(), 1 << 20, false});
  auto [rest, digest] = viewer.receive(0);
  EXPECT_TRUE(rest == content.substr(1 << 20));
  EXPECT_EQ(digest, digest_of(content));
  viewer.send(message::Verified{0});
  viewer.send(message::Cancel{0});  // after the verified: nothing more
  viewer.send(message::List{at("C:\\Users\\alice\\Documents")});
  ASSERT_TRUE(std::holds_alternative<message::Entries>(viewer.message("the entries of the documents folder")));
  TransferReport done = report();
  while (done.error) done = report();  // the first link's sender may fail late
  EXPECT_EQ(done, (TransferReport{false, source, content.size(), std::nullopt}));
  EXPECT_TRUE(outgoing_->records().empty());
  // Later pushes take the next even ids.
  EXPECT_EQ(outgoing_->push({source, source}), (std::vector<std::uint32_t>{2, 4}));
}

TEST_F(FilesChannel, FailedReceivesSayWhyAndReportIt) {
  auto viewer = connect();
  const std::string docs = at("C:\\Users\\alice\\Documents\\");
  struct Case {
    std::uint32_t id;
    std::string reason;
  };
  // A chunk numbered 1 where 0 is due.
  viewer.send(message::Put{5, docs + "seq.txt", 3, 0, false});
  viewer.chunk(5, 1, "abc");
  viewer.expect(message::Failed{5, "chunks arrived out of order"});
  EXPECT_EQ(report(), (TransferReport{true, docs + "seq.txt", 0, "chunks arrived out of order"}));
  viewer.chunk(5, 2, "abc");  // the transfer is gone: ignored

  // An upper-case digest does not match.
  viewer.send(message::Put{6, docs + "upper.txt", 3, 0, false});
  viewer.chunk(6, 0, "abc");
  std::string upper = digest_of("abc");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  viewer.send(message::Done{6, upper});
  viewer.expect(message::Failed{6, "the copy did not match the original"});
  EXPECT_EQ(report(), (TransferReport{true, docs + "upper.txt", 0, "the copy did not match the original"}));
  EXPECT_FALSE(std::filesystem::exists(drives_.native(docs + "upper.txt.zelk-part")));
  EXPECT_FALSE(std::filesystem::exists(drives_.native(docs + "upper.txt")));

  // The grant withdrawn during a receive.
  viewer.send(message::Put{7, docs + "grant.txt", 6, 0, false});
  viewer.chunk(7, 0, "abc");
  viewer.send(message::List{""});  // a round trip: the chunk is written
  (void)viewer.message("the entries that end the round trip");
  allowed_->store(false);
  viewer.chunk(7, 1, "def");
  viewer.expect(message::Failed{7, "the remote PC keeps its files"});
  EXPECT_EQ(report(), (TransferReport{true, docs + "grant.txt", 3, "the remote PC keeps its files"}));
  viewer.send(message::List{""});
  viewer.expect(message::Refused{"", "the remote PC keeps its files"});
  allowed_->store(true);

  // Cancel deletes the part file and reports without a reply.
  viewer.send(message::Put{8, docs + "cancel.txt", 6, 0, false});
  viewer.chunk(8, 0, "abc");
  viewer.send(message::Cancel{8});
  EXPECT_EQ(report(), (TransferReport{true, docs + "cancel.txt", 3, "cancelled"}));
  EXPECT_FALSE(std::filesystem::exists(drives_.native(docs + "cancel.txt.zelk-part")));

  // An empty file: done alone, then verified.
  viewer.send(message::Put{10, docs + "empty.txt", 0, 0, false});
  viewer.send_raw("not json");  // ignored with a warning
  viewer.send(message::Done{10, digest_of("")});
  viewer.expect(message::Verified{10});
  EXPECT_EQ(report(), (TransferReport{true, docs + "empty.txt", 0, std::nullopt}));
  EXPECT_TRUE(no_report());
}

TEST_F(FilesChannel, ListsPagesOfTwoHundred) {
  const auto folder = drives_.native("D:\\data\\many");
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 201; ++i) test::write_file(folder / ("f" + std::to_string(i)), "x");
  auto viewer = connect();
  viewer.send(message::List{at("D:\\data\\many")});
  auto first = std::get<message::Entries>(viewer.message("the first page of entries"));
  auto second = std::get<message::Entries>(viewer.message("the second page of entries"));
  EXPECT_EQ(first.entries.size(), 200u);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(second.entries.size(), 1u);
  EXPECT_FALSE(second.more);
  EXPECT_EQ(first.path, at("D:\\data\\many"));
  viewer.send(message::List{at("D:\\data")});
  auto one = std::get<message::Entries>(viewer.message("the entries of D:\\data"));
  EXPECT_EQ(one.entries.size(), 1u);
  EXPECT_FALSE(one.more);
  viewer.send(message::List{""});
  EXPECT_EQ(std::get<message::Entries>(viewer.message("the list of drives")).entries.size(), 4u);
  viewer.send(message::List{at("C:\\Windows")});
  viewer.expect(message::Refused{at("C:\\Windows"), "a Windows system folder"});
}

TEST_F(FilesChannel, KeepsTransferIdsAndSizesInBounds) {
  const std::string docs = at("C:\\Users\\alice\\Documents\\");
  test::write_file(drives_.native(docs + "a.txt"), "a");
  auto viewer = connect();
  // A viewer put holds id 0: the host's push skips it.
  viewer.send(message::Put{0, docs + "in.txt", 1, 0, false});
  viewer.send(message::List{""});  // a round trip: the put is in place
  (void)viewer.message("the entries that end the round trip");
  EXPECT_EQ(outgoing_->push({docs + "a.txt"}), (std::vector<std::uint32_t>{2}));
  viewer.expect(message::Put{2, "a.txt", 1, 0, false});
  (void)viewer.receive(2);
  // A viewer get or put may not take over the live push.
  viewer.send(message::Get{2, docs + "a.txt", 0});
  viewer.expect(message::Failed{2, "the transfer id is in use"});
  viewer.send(message::Put{2, docs + "b.txt", 1, 0, false});
  viewer.expect(message::Failed{2, "the transfer id is in use"});

  // A chunk longer than the protocol allows.
  viewer.chunk(0, 0, std::string(kChunkPayload + 1, 'x'));
  viewer.expect(message::Failed{0, "a chunk is longer than 16384 bytes"});
  EXPECT_EQ(report().error, "a chunk is longer than 16384 bytes");

  // A second receive of one target is refused while the first is open.
  viewer.send(message::Put{20, docs + "same.txt", 1, 0, false});
  viewer.send(message::Put{21, docs + "same.txt", 1, 0, true});
  viewer.expect(message::Failed{21, "another transfer is writing this file"});
  viewer.send(message::Cancel{20});
  (void)report();

  // At most so many transfers at once.
  for (std::uint32_t id = 100; id < 100 + kMaxOpenTransfers - 1; ++id) {
    viewer.send(message::Put{id, docs + "n" + std::to_string(id), 1, 0, false});
  }
  viewer.send(message::Put{500, docs + "too-many", 1, 0, false});
  viewer.expect(message::Failed{500, "too many transfers at once"});
}

TEST_F(FilesChannel, ACommitMovesOnlyTheFileThisReceiveWrote) {
  const std::string docs = at("C:\\Users\\alice\\Documents\\");
  auto viewer = connect();
  // A target named like a part file would be moved over another receive's
  // part file at its commit.
  const std::string part_name = "a name ending in .zelk-part, which files still being received bear";
  viewer.send(message::Put{20, docs + "same.txt", 3, 0, false});
  viewer.send(message::Put{21, docs + "same.txt.zelk-part", 5, 0, true});
  viewer.expect(message::Failed{21, part_name});
  viewer.send(message::Put{22, "x.ZELK-PART", 5, 0, true});
  viewer.expect(message::Failed{22, part_name});

  // Another file put in place of the part file (by a local program) is
  // not committed as the received one.
  viewer.chunk(20, 0, "abc");
  viewer.send(message::List{""});  // a round trip: the chunk is written
  (void)viewer.message("the entries that end the round trip");
  const auto part = drives_.native(docs + "same.txt.zelk-part");
  test::write_file(drives_.native(docs + "evil"), "EVIL!");
#ifdef _WIN32
  // Windows lets a file open for writing be moved away, not replaced.
  std::filesystem::rename(part, drives_.native(docs + "moved-away"));
#endif
  std::filesystem::rename(drives_.native(docs + "evil"), part);
  viewer.send(message::Done{20, digest_of("abc")});
  const std::string replaced = "the part file was replaced by another file; nothing was saved";
  viewer.expect(message::Failed{20, replaced});
  EXPECT_EQ(report(), (TransferReport{true, docs + "same.txt", 3, replaced}));
  EXPECT_FALSE(std::filesystem::exists(drives_.native(docs + "same.txt")));
}

TEST_F(FilesChannel, BytesPastTheAnnouncedSizeFailTheReceive) {
  const std::string docs = at("C:\\Users\\alice\\Documents\\");
  auto viewer = connect();
  struct Case {
    std::uint64_t size;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {1, {std::string(kChunkPayload, 'x')}},
      {0, {"a"}},
      {kChunkPayload + 1, {std::string(kChunkPayload, 'x'), "yz"}},
  };
  std::uint32_t id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string target = docs + "big" + std::to_string(id);
    const std::string reason = "more bytes arrived than the announced size of " + std::to_string(c.size) + " bytes";
    viewer.send(message::Put{id, target, c.size, 0, false});
    for (std::uint32_t seq = 0; seq < c.chunks.size(); ++seq) viewer.chunk(id, seq, c.chunks[seq]);
    viewer.expect(message::Failed{id, reason});
    EXPECT_EQ(report().error, reason);
    EXPECT_FALSE(std::filesystem::exists(drives_.native(target)));
    EXPECT_FALSE(std::filesystem::exists(drives_.native(target + ".zelk-part")));
    ++id;
  }
  // A resume past the announced size is refused before anything is opened:
  // its done, with the digest of the part file as it is, commits nothing.
  const std::string resumed = docs + "resumed.bin";
  const std::string held = pattern(50'000, 5);
  test::write_file(drives_.native(resumed + ".zelk-part"), held);
  viewer.send(message::Put{id, resumed, 10, held.size(), false});
  viewer.expect(message::Failed{id, "the transfer resumes at byte 50000, past the announced size of 10 bytes"});
  viewer.send(message::Done{id, digest_of(held)});
  viewer.send(message::List{""});
  EXPECT_TRUE(std::holds_alternative<message::Entries>(viewer.message("the listing after the refused resume")));
  EXPECT_FALSE(std::filesystem::exists(drives_.native(resumed)));
  EXPECT_TRUE(test::read_file(drives_.native(resumed + ".zelk-part")) == held);
  ++id;
  // Exactly the announced size is received.
  const std::string whole = pattern(kChunkPayload + 1, 4);
  viewer.send(message::Put{id, docs + "exact", whole.size(), 0, false});
  viewer.chunks(id, whole);
  viewer.send(message::Done{id, digest_of(whole)});
  viewer.expect(message::Verified{id});
  EXPECT_TRUE(test::read_file(drives_.native(docs + "exact")) == whole);
}

#ifndef _WIN32
TEST_F(FilesChannel, AFileThatYieldsMoreThanItsSizeAtOpeningSendsNothingPastIt) {
  // A kernel file: its size reads 0, yet reading it gives bytes.
  drives_.roots.mounts.push_back(DriveMount{'E', std::filesystem::canonical("/proc/self")});
  drives_.roots.drives.push_back("E:\\");
  context_ = std::make_shared<FilesContext>(allowed_, rt_.blocking_pool(), drives_.source());
  auto viewer = connect();
  viewer.send(message::Get{3, "E:\\status", 0});
  auto event = viewer.next("the failed of transfer 3");
  ASSERT_TRUE(event.has_value());
  const auto* text = std::get_if<TextMessage>(&*event);
  ASSERT_NE(text, nullptr) << "a chunk was sent";
  EXPECT_EQ(*parse_files_message(text->text),
            FilesMessage(message::Failed{3, "the file changed while it was being sent"}));
  EXPECT_EQ(report().error, "the file changed while it was being sent");
}

TEST_F(FilesChannel, APipeIsNotAFileAndBlocksNothing) {
  const auto fifo = drives_.native("C:\\Users\\alice\\Documents\\pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viewer = connect();
  viewer.send(message::Get{4, "C:\\Users\\alice\\Documents\\pipe", 0});
  viewer.expect(message::Failed{4, "not a file"});
  viewer.send(message::List{"C:\\Users\\alice\\Documents"});
  EXPECT_TRUE(std::holds_alternative<message::Entries>(viewer.message("the entries of the documents folder")));
}

#endif

}  // namespace
}  // namespace zelk::files
