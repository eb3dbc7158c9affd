// A file copied both ways over the "files" data channel of a hosted session
// on loopback: the webrtcbin test viewer puts a file on the host, breaks off
// and resumes from the host's last acknowledgement, then gets it back,
// cancels midway and resumes from the bytes it holds. Every chunk crosses the
// real channel, the host's sends waiting on the stack's buffered amount.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/blake3.hpp"
#include "engine/hosted_scene.hpp"
#include "files/messages.hpp"
#include "support/files.hpp"
#include "support/mapped_drives.hpp"

namespace zelk::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::string_view kTarget = "C:\\Users\\alice\\Documents\\upload.bin";
constexpr std::chrono::milliseconds kStep{60s};  // a bound for failures only

std::string random_bytes(std::size_t size) {
  std::mt19937_64 generator(20261216);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

std::string digest_of(std::string_view bytes) { return blake3::to_hex(blake3::hash(bytes)); }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One message of the files channel as the viewer reads it.
struct Chunk {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::string payload;
};
using Received = std::variant<files::FilesMessage, Chunk>;

// The viewer's side of the files protocol on the test viewer's channel.
class FilesPeer {
 public:
  explicit FilesPeer(test::WebrtcViewer& viewer) : viewer_(viewer) {}

  bool send(const files::FilesMessage& message) {
    auto text = files::files_message_text(message);
    return text && viewer_.send_text("files", *text);
  }
  // Chunks of `content` from byte `from`, numbered from 0, up to byte `to`.
  bool send_chunks(std::uint32_t id, std::string_view content, std::size_t from, std::size_t to) {
    std::uint32_t seq = 0;
    for (std::size_t at = from; at < to; at += files::kChunkPayload) {
      const auto payload = as_bytes(content.substr(at, std::min(files::kChunkPayload, to - at)));
      if (!viewer_.send_binary("files", files::encode_chunk(id, seq++, payload), 1u << 20, kStep)) return false;
    }
    return true;
  }

  std::optional<Received> next() {
    auto m = viewer_.next_channel_message("files", kStep);
    if (!m) return std::nullopt;
    if (m->binary) {
      auto chunk = files::decode_chunk(as_bytes(m->bytes));
      if (!chunk) return std::nullopt;
      return Chunk{chunk->id, chunk->seq,
                   std::string(reinterpret_cast<const char*>(chunk->payload.data()), chunk->payload.size())};
    }
    auto parsed = files::parse_files_message(m->bytes);
    if (!parsed) {
      ADD_FAILURE() << "the host sent " << m->bytes;
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  // The next text message; the chunks before it are a failure.
  std::optional<files::FilesMessage> next_text() {
    auto m = next();
    if (!m) return std::nullopt;
    if (auto* chunk = std::get_if<Chunk>(&*m)) {
      ADD_FAILURE() << "a chunk of transfer " << chunk->id << " where a message was due";
      return std::nullopt;
    }
    return std::get<files::FilesMessage>(std::move(*m));
  }

 private:
  test::WebrtcViewer& viewer_;
};

class HostedFilesEndToEnd : public HostedScene {
 protected:
  // The next transfer the host's engine booked.
  std::optional<Event::Transfer> transfer() { return next_event<Event::Transfer>(); }

  test::MappedDrives drives_;
};

TEST_F(HostedFilesEndToEnd, AFileGoesUpAndComesBackOverTheDataChannelResumedBothWays) {
  // Eight MiB and an odd tail: many ack points, and a last chunk that is
  // short; more than the host's sends may hold in the channel's buffer
  // beyond the point where the get is cancelled.
  const std::string content = random_bytes((8u << 20) + 12'345);
  const std::string digest = digest_of(content);
  constexpr std::size_t kMiB = std::size_t{1} << 20;

  test::WebrtcViewer viewer(attested_viewer_options());
  const std::string id = start_through_road(viewer, Grants{true, true, true, true},
                                            [&](Engine& engine) { engine.files_roots = drives_.source(); });
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(next_event<Event::Hosting>());
  ASSERT_TRUE(viewer.wait_connected());
  ASSERT_TRUE(viewer.wait_for(
      [](const test::ViewerSeen& seen) {
        const auto* files = seen.channel("files");
        return files != nullptr && files->open;
      },
      kStep))
      << test::describe(viewer.seen());
  FilesPeer peer(viewer);

  // Up: three MiB and ten chunks more, then the viewer breaks off. The host
  // acknowledges each MiB once written: 63, 127, 191.
  ASSERT_TRUE(peer.send(files::message::Put{1, std::string(kTarget), content.size(), 0, false}));
  ASSERT_TRUE(peer.send_chunks(1, content, 0, 3 * kMiB + 10 * files::kChunkPayload));
  std::uint64_t acked = 0;
  for (std::uint32_t expected : {63u, 127u, 191u}) {
    auto m = peer.next_text();
    ASSERT_TRUE(m);
    const auto* ack = std::get_if<files::message::Ack>(&*m);
    ASSERT_TRUE(ack) << files::files_message_text(*m).value_or("?");
    EXPECT_EQ(ack->id, 1u);
    EXPECT_EQ(ack->seq, expected);
    acked = (std::uint64_t{ack->seq} + 1) * files::kChunkPayload;
  }
  ASSERT_EQ(acked, 3 * kMiB);

  // The same id announced again from what the host acknowledged: the host
  // keeps that much of its part file and drops the chunks after it.
  ASSERT_TRUE(peer.send(files::message::Put{1, std::string(kTarget), content.size(), acked, false}));
  ASSERT_TRUE(peer.send_chunks(1, content, acked, content.size()));
  ASSERT_TRUE(peer.send(files::message::Done{1, digest}));
  std::vector<std::uint32_t> acks;
  std::optional<files::FilesMessage> end;
  while ((end = peer.next_text())) {
    const auto* ack = std::get_if<files::message::Ack>(&*end);
    if (ack == nullptr) break;
    EXPECT_EQ(ack->id, 1u);
    acks.push_back(ack->seq);
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, files::FilesMessage(files::message::Verified{1})) << files::files_message_text(*end).value_or("?");
  // One per MiB written, counted from the resumed put's first chunk.
  std::vector<std::uint32_t> expected_acks;
  for (std::uint32_t seq = 63; (std::uint64_t{seq} + 1) * files::kChunkPayload <= content.size() - acked; seq += 64)
    expected_acks.push_back(seq);
  EXPECT_EQ(acks, expected_acks);
  const std::string stored = test::read_file(drives_.native(kTarget));
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content) << "the stored file differs from the one put";
  EXPECT_EQ(digest_of(stored), digest);
  EXPECT_FALSE(std::filesystem::exists(drives_.native(std::string(kTarget) + ".zelk-part")));
  auto received = transfer();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, (Event::Transfer{false, std::string(kTarget), content.size(), std::nullopt}));

  // Back: a get cancelled after one MiB arrived; the host stops sending.
  ASSERT_TRUE(peer.send(files::message::Get{3, std::string(kTarget), 0}));
  std::string held;
  std::uint32_t next_seq = 0;
  while (held.size() < kMiB) {
    auto m = peer.next();
    ASSERT_TRUE(m);
    auto* chunk = std::get_if<Chunk>(&*m);
    ASSERT_TRUE(chunk) << files::files_message_text(std::get<files::FilesMessage>(*m)).value_or("?");
    ASSERT_EQ(chunk->id, 3u);
    ASSERT_EQ(chunk->seq, next_seq++);
    held += chunk->payload;
  }
  ASSERT_TRUE(peer.send(files::message::Cancel{3}));
  auto cancelled = transfer();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Event::Transfer{true, std::string(kTarget), content.size(), std::string("cancelled")}));

  // Resumed under a new id from the bytes held; what the cancelled get had
  // on its way still arrives first and is left aside, and nothing of it
  // comes after the resumed get's first chunk.
  ASSERT_TRUE(peer.send(files::message::Get{5, std::string(kTarget), held.size()}));
  const std::size_t offset = held.size();
  std::string rest;  // the resumed get's chunks, in order
  std::string sent_digest;
  next_seq = 0;
  for (;;) {
    auto m = peer.next();
    ASSERT_TRUE(m) << "the resumed get stopped after " << rest.size() << " bytes";
    if (auto* chunk = std::get_if<Chunk>(&*m)) {
      if (chunk->id == 3) {
        ASSERT_EQ(next_seq, 0u) << "the cancelled get went on sending";
        continue;
      }
      ASSERT_EQ(chunk->id, 5u);
      ASSERT_EQ(chunk->seq, next_seq++);
      rest += chunk->payload;
      continue;
    }
    const auto& message = std::get<files::FilesMessage>(*m);
    const auto* done = std::get_if<files::message::Done>(&message);
    if (done != nullptr && done->id == 3 && next_seq == 0) continue;  // it had sent every chunk before the cancel
    ASSERT_TRUE(done && done->id == 5) << files::files_message_text(message).value_or("?");
    sent_digest = done->blake3;
    break;
  }
  const std::string whole = held + rest;
  EXPECT_EQ(rest.size(), content.size() - offset);
  EXPECT_TRUE(whole == content) << "the copy brought back differs from the file";
  EXPECT_EQ(sent_digest, digest);  // the digest covers the whole file, the prefix not sent again included
  EXPECT_EQ(digest_of(whole), digest);
  ASSERT_TRUE(peer.send(files::message::Verified{5}));
  auto sent = transfer();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (Event::Transfer{true, std::string(kTarget), content.size(), std::nullopt}));
  // The host's copy is as it was.
  EXPECT_TRUE(test::read_file(drives_.native(kTarget)) == content);
}

}  // namespace
}  // namespace zelk::session
