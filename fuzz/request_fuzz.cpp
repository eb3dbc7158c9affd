// Reads arbitrary bytes as one request line; what reads must write back (by
// the engine's writer and by the desktop's) to the same text, which reads
// back to an equal request. The same bytes also go through the line reader in
// small pieces, whose lines must be those of a plain split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "ipc/lines.hpp"
#include "json/write.hpp"
#include "pipe/request.hpp"
#include "system/utf.hpp"

namespace asio = boost::asio;
namespace fuzz = zelk::fuzz;
namespace json = zelk::json;
namespace session = zelk::session;
namespace ipc = zelk::ipc;

namespace {

zelk::Result<std::string, json::Error> request_text(const session::Request& request) {
  return fuzz::written_text([&](json::Writer& w) { session::write_request(request, w); });
}

void check_request(std::string_view text) {
  auto request = session::parse_request(text);
  if (!request) {
    fuzz::check_error_text(request.error());
    return;
  }
  const std::string written =
      fuzz::check_round_trip("request", *request, request_text, session::parse_request, fuzz::Lines::One);
  std::string desktop;
  if (!zelk::backend::write_request(desktop, *request) || desktop != written) {
    fuzz::fault("the desktop writes another line", desktop + "\n" + written);
  }
}

// Hands out the bytes a few at a time.
class Pieces final : public ipc::ByteStream {
 public:
  Pieces(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  asio::awaitable<zelk::Result<std::size_t, zelk::OsError>> read_some(
      std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), piece_, bytes_.size()});
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<zelk::Result<void, zelk::OsError>> write_all(std::span<const std::uint8_t>) override {
    co_return zelk::Result<void, zelk::OsError>{};
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

// What the framing must give: "<utf8>" for a line that is not UTF-8 (the
// last outcome), else the lines.
std::vector<std::string> split(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!zelk::system::utf::is_valid_utf8(line)) {
      out.emplace_back("<utf8>");
      return out;
    }
    out.emplace_back(line);
  }
  return out;
}

void check_framing(std::string_view bytes, std::size_t piece) {
  Pieces stream(bytes, piece);
  ipc::LineReader reader(stream);
  std::vector<std::string> lines;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto line = co_await reader.next_line();
          if (!line) {
            lines.emplace_back("<utf8>");
            co_return;
          }
          if (!*line) co_return;
          lines.emplace_back(**line);
        }
      },
      asio::detached);
  ctx.run();
  if (lines != split(bytes)) fuzz::fault("the lines differ from a plain split", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);
  check_request(text);
  check_framing(text, size == 0 ? 1 : data[0] % 7 + 1);
  return 0;
}
