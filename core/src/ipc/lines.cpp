#include "ipc/lines.hpp"

#include <algorithm>
#include <cstring>

#include "base/secret.hpp"
#include "system/utf.hpp"

namespace zelk::ipc {
namespace {

// A line text of exactly the limit may still carry its carriage return.
constexpr std::size_t kMaxGathered = kMaxLineBytes + 1;
// A line buffer grown beyond this is freed after its line, so one long line
// does not pin megabytes for the rest of the connection.
constexpr std::size_t kKeptLineCapacity = 4 * kReadBufferBytes;

void wipe_text(std::string& text) noexcept {
  text.resize(text.capacity());  // within capacity: no reallocation
  zelk::wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

OsError os_error(const boost::system::error_code& ec) { return OsError{ec.value(), ec.message()}; }

std::string ReadError::text() const {
  if (kind == Kind::InvalidUtf8) return "stream did not contain valid UTF-8";
  if (kind == Kind::OverBudget) return "too much unfinished input is held for all clients";
  return os.text();
}

bool LineBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void LineBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

LineReader::LineReader(ByteStream& stream, std::shared_ptr<LineBudget> budget)
    : stream_(stream), budget_(std::move(budget)), buffer_(std::make_unique<std::uint8_t[]>(kReadBufferBytes)) {}

LineReader::~LineReader() { wipe_everything(); }

void LineReader::wipe_line() {
  if (handed_out_) drop_line();  // a line still being gathered stays
}

void LineReader::drop_line() {
  zelk::wipe(line_.get(), line_size_);
  line_size_ = 0;
  line_complete_ = false;
  handed_out_ = false;
  if (line_capacity_ > kKeptLineCapacity) free_line_buffer();
}

void LineReader::free_line_buffer() {
  line_.reset();
  if (budget_) budget_->give_back(line_capacity_);
  line_capacity_ = 0;
}

void LineReader::wipe_everything() {
  zelk::wipe(buffer_.get(), kReadBufferBytes);
  begin_ = end_ = 0;
  zelk::wipe(line_.get(), line_size_);
  free_line_buffer();
  line_size_ = 0;
  line_complete_ = handed_out_ = false;
}

LineReader::Gathered LineReader::gather() {
  if (begin_ == end_) return Gathered::Ok;
  std::uint8_t* start = buffer_.get() + begin_;
  const std::size_t available = end_ - begin_;
  const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', available));
  const std::size_t take = lf ? static_cast<std::size_t>(lf - start) : available;

  // Stop as soon as the line cannot fit any more: nothing near twice the
  // limit is ever held.
  if (line_size_ + take > kMaxGathered) return Gathered::TooLong;
  if (line_size_ + take > line_capacity_) {
    std::size_t want = std::max<std::size_t>(line_capacity_ * 2, 256);
    while (want < line_size_ + take) want *= 2;
    want = std::min(want, kMaxGathered);
    // The old buffer and the new one both count while the line is copied.
    if (budget_ && !budget_->take(want)) return Gathered::OverBudget;
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[want]);
    if (line_size_ > 0) std::memcpy(fresh.get(), line_.get(), line_size_);
    zelk::wipe(line_.get(), line_size_);
    free_line_buffer();
    line_ = std::move(fresh);
    line_capacity_ = want;
  }
  if (take > 0) std::memcpy(line_.get() + line_size_, start, take);
  line_size_ += take;

  const std::size_t consumed = lf ? take + 1 : take;
  zelk::wipe(start, consumed);
  begin_ += consumed;
  if (begin_ == end_) begin_ = end_ = 0;
  if (lf) line_complete_ = true;
  return Gathered::Ok;
}

bool LineReader::advance() {
  for (;;) {
    if (failed_ || finished_) return true;
    if (line_complete_) {
      // Nothing is lost by dropping an empty line early.
      if (line_size_ == 0 || (line_size_ == 1 && line_[0] == '\r')) {
        drop_line();
        continue;
      }
      return true;
    }
    if (const Gathered gathered = gather(); gathered != Gathered::Ok) {
      // The end of the input either way; over the budget it is said first.
      if (gathered == Gathered::OverBudget) failed_ = ReadError{ReadError::Kind::OverBudget, {}};
      finished_ = true;
      wipe_everything();
      return true;
    }
    if (line_complete_) continue;
    if (!stream_ended_) return false;
    if (line_size_ == 0) {
      finished_ = true;
      return true;
    }
    line_complete_ = true;  // a last line without its line feed
  }
}

boost::asio::awaitable<void> LineReader::wait_line() {
  wipe_line();
  while (!advance()) {
    // The buffer is empty here: everything was gathered into the line.
    auto n = co_await stream_.read_some(std::span(buffer_.get(), kReadBufferBytes));
    if (!n) {
      failed_ = ReadError{ReadError::Kind::Io, std::move(n.error())};
    } else if (*n == 0) {
      stream_ended_ = true;
    } else {
      begin_ = 0;
      end_ = std::min(*n, kReadBufferBytes);
    }
  }
}

std::optional<LineReader::Outcome> LineReader::try_take_line() {
  wipe_line();
  if (!advance()) return std::nullopt;
  if (failed_) {
    ReadError error = std::move(*failed_);
    failed_.reset();
    return Outcome(std::unexpected(std::move(error)));
  }
  if (finished_) return Outcome(std::nullopt);
  handed_out_ = true;
  std::string_view text(reinterpret_cast<const char*>(line_.get()), line_size_);
  if (!system::utf::is_valid_utf8(text)) {
    drop_line();
    return Outcome(std::unexpected(ReadError{ReadError::Kind::InvalidUtf8, {}}));
  }
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.size() > kMaxLineBytes) {
    finished_ = true;
    wipe_everything();
    return Outcome(std::nullopt);
  }
  return Outcome(text);
}

boost::asio::awaitable<LineReader::Outcome> LineReader::next_line() {
  for (;;) {
    if (auto outcome = try_take_line()) co_return std::move(*outcome);
    co_await wait_line();
  }
}

boost::asio::awaitable<Result<void, OsError>> write_line(ByteStream& stream, std::string& text) {
  // Wiped on every way out, a cancelled write included.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_text(text); }
  } wipe_after{text};
  text.push_back('\n');
  co_return co_await stream.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace zelk::ipc
