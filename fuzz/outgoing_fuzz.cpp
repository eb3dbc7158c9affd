// Reads arbitrary bytes as one engine output line, the way the desktop's pipe
// client does. What reads must write back, read again to the same message and
// write again to the same text; every error text must be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "pipe/outgoing.hpp"

namespace fuzz = zelk::fuzz;
namespace json = zelk::json;
namespace session = zelk::session;

namespace {

zelk::Result<std::string, json::Error> outgoing_text(const session::Outgoing& message) {
  std::string text;
  if (auto written = session::write_outgoing(message, text); !written) return zelk::fail(written.error());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = zelk::backend::read_outgoing_line(fuzz::input_text(data, size));
  if (!message) {
    fuzz::check_error_text(message.error());
    return 0;
  }
  fuzz::check_round_trip("message", *message, outgoing_text, zelk::backend::read_outgoing_line, fuzz::Lines::One);
  return 0;
}
