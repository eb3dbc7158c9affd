// The pipe's framing, the same in both directions: one compact UTF-8 JSON
// text per line, each ended by a single line feed.
//
// Reading removes one line feed and then one carriage return, skips empty
// lines, and treats a line over 16,777,216 bytes as the end of the input. The
// readers of one server can share a budget for the bytes of their unfinished
// lines, so that many clients cannot each hold nearly that much.
// Lines are gathered across waits inside the reader, so a wait that is
// abandoned (the other side of a select won) loses nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"

namespace zelk::ipc {

// The longest line text (without its terminator) that is still read.
inline constexpr std::size_t kMaxLineBytes = 16'777'216;
// How much the reader takes from the stream at a time.
inline constexpr std::size_t kReadBufferBytes = 65'536;

// A byte stream as the framing sees it: a pipe instance, a socket, or a test's
// stream in memory. Both operations may be cancelled (asio per-operation
// cancellation); they then throw operation_aborted and have moved nothing.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `into` and says how many; 0 at the end of
  // the stream.
  virtual boost::asio::awaitable<Result<std::size_t, OsError>> read_some(
      std::span<std::uint8_t> into) = 0;
  // Writes every byte before it returns.
  virtual boost::asio::awaitable<Result<void, OsError>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
};

OsError os_error(const boost::system::error_code& ec);

// A `ByteStream` over any asio stream (AsyncReadStream and AsyncWriteStream):
// a local socket here, a Windows named pipe handle there. Owns the stream;
// owned by the connection's task.
template <class Stream>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(Stream stream) : stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }

  boost::asio::awaitable<Result<std::size_t, OsError>> read_some(
      std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await stream_.async_read_some(
        boost::asio::buffer(into.data(), into.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;  // an error that came with bytes shows on the next read
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(os_error(ec));
    co_return std::size_t{0};
  }

  boost::asio::awaitable<Result<void, OsError>> write_all(
      std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, boost::asio::buffer(bytes.data(), bytes.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(os_error(ec));
    co_return Result<void, OsError>{};
  }

 private:
  Stream stream_;
};

// Why a line could not be read.
struct ReadError {
  enum class Kind : std::uint8_t {
    Io,           // the stream failed
    InvalidUtf8,  // the line's bytes are not UTF-8
    OverBudget,   // the line did not fit in what the shared budget had left
  };
  Kind kind = Kind::Io;
  OsError os;  // for Io

  // Io: the system's text; InvalidUtf8: "stream did not contain valid UTF-8";
  // OverBudget: "too much unfinished input is held for all clients"
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The bytes that the readers sharing it may hold for their unfinished lines,
// all together (their line buffers, as allocated). Shared by those readers,
// which may live on several threads; lock-free.
class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) : limit_(limit) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Takes `bytes` when they fit; otherwise takes nothing and says so.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// Reads lines from one stream. Owned by the connection's task alone; borrows
// the stream, which must outlive it.
//
// Waiting and taking are apart so that a wait may be raced against other
// sources: `wait_line` only moves bytes from the stream into the reader, so
// it may be cancelled, or finish while another source wins and have its
// completion thrown away, without losing anything. The line is taken only by
// the synchronous `try_take_line` afterwards:
//
//   auto got = co_await (reader.wait_line() || other.wait());
//   if (auto line = reader.try_take_line()) { ... }
//
// Every byte of a line is wiped once the line has been used (a line can carry
// a password): the line buffer when the next line is taken or `wipe_line` is
// called, the read buffer's bytes as soon as they are copied into the line.
class LineReader {
 public:
  // A line's text without its terminator; nothing at the end of input.
  using Outcome = Result<std::optional<std::string_view>, ReadError>;

  // With a `budget`, a line whose buffer would not fit in what the budget has
  // left ends the input with an OverBudget error.
  explicit LineReader(ByteStream& stream, std::shared_ptr<LineBudget> budget = nullptr);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads from the stream until `try_take_line` has an outcome to give.
  // Empty lines are dropped here already. Throws operation_aborted when
  // cancelled; what was read stays in the reader.
  boost::asio::awaitable<void> wait_line();

  // The next outcome when one is ready, else nothing (await `wait_line`):
  // - the next line that is not empty, its line feed and then one carriage
  //   return removed, valid until the next take, `wipe_line` or the reader's
  //   end;
  // - end of input: the stream has ended, or has sent a line longer than
  //   `kMaxLineBytes`; from then on every take says so;
  // - a read error: the stream failed, or the line is not UTF-8 (the line is
  //   dropped), or the line outgrew the shared budget (then the end of input
  //   follows).
  std::optional<Outcome> try_take_line();

  // Waits for and takes the next outcome. Its completion carries the line, so
  // it must not be raced against another source (use the pair above).
  boost::asio::awaitable<Outcome> next_line();

  // Wipes the line taken last; its text is then no longer valid.
  void wipe_line();

 private:
  // Gathers buffered bytes; true once an outcome is ready to take.
  bool advance();
  enum class Gathered : std::uint8_t { Ok, TooLong, OverBudget };
  // Moves buffered bytes into the line until its line feed.
  Gathered gather();
  // Frees the line buffer and gives its bytes back to the budget.
  void free_line_buffer();
  void drop_line();
  void wipe_everything();

  ByteStream& stream_;
  std::shared_ptr<LineBudget> budget_;  // none: only the per-line limit applies
  std::unique_ptr<std::uint8_t[]> buffer_;  // kReadBufferBytes
  std::size_t begin_ = 0;                   // unread bytes: [begin_, end_)
  std::size_t end_ = 0;
  std::unique_ptr<std::uint8_t[]> line_;  // bytes of the line so far, no line feed
  std::size_t line_size_ = 0;
  std::size_t line_capacity_ = 0;
  bool line_complete_ = false;  // its line feed (or the end of the stream) was seen
  bool handed_out_ = false;     // taken by the caller, to be wiped before the next
  bool stream_ended_ = false;
  bool finished_ = false;  // over-long line or end of stream: end of input for good
  std::optional<ReadError> failed_;  // a stream error not yet taken
};

// Appends one line feed to `text`, writes the whole buffer in one complete
// write (so lines of different messages never interleave), then wipes and
// empties `text`, which may have carried a password.
boost::asio::awaitable<Result<void, OsError>> write_line(ByteStream& stream, std::string& text);

}  // namespace zelk::ipc
