// A byte stream in memory for the framing tests: hands out scripted chunks
// (each in pieces no larger than the reader asks for), then the end of the
// stream or an error, and keeps what is written to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ipc/lines.hpp"

namespace zelk::ipc::testing {

// Owned by one test.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::string> chunks = {}, std::optional<OsError> error_at_end = {})
      : chunks_(chunks.begin(), chunks.end()), error_at_end_(std::move(error_at_end)) {}

  // Bytes handed out so far.
  std::size_t served() const { return served_; }
  const std::string& written() const { return written_; }

  boost::asio::awaitable<Result<std::size_t, OsError>> read_some(
      std::span<std::uint8_t> into) override {
    while (!chunks_.empty() && chunks_.front().size() == offset_) {
      chunks_.pop_front();
      offset_ = 0;
    }
    if (chunks_.empty()) {
      if (error_at_end_) co_return fail(*error_at_end_);
      co_return std::size_t{0};
    }
    const std::string& chunk = chunks_.front();
    const std::size_t n = std::min(into.size(), chunk.size() - offset_);
    std::memcpy(into.data(), chunk.data() + offset_, n);
    offset_ += n;
    served_ += n;
    co_return n;
  }

  boost::asio::awaitable<Result<void, OsError>> write_all(
      std::span<const std::uint8_t> bytes) override {
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return Result<void, OsError>{};
  }

 private:
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;
  std::optional<OsError> error_at_end_;
  std::size_t served_ = 0;
  std::string written_;
};

// An endless stream of one byte, for lines that never end.
class EndlessStream final : public ByteStream {
 public:
  explicit EndlessStream(std::uint8_t byte) : byte_(byte) {}
  std::size_t served() const { return served_; }

  boost::asio::awaitable<Result<std::size_t, OsError>> read_some(
      std::span<std::uint8_t> into) override {
    std::memset(into.data(), byte_, into.size());
    served_ += into.size();
    co_return into.size();
  }
  boost::asio::awaitable<Result<void, OsError>> write_all(std::span<const std::uint8_t>) override {
    co_return Result<void, OsError>{};
  }

 private:
  std::uint8_t byte_;
  std::size_t served_ = 0;
};

}  // namespace zelk::ipc::testing
