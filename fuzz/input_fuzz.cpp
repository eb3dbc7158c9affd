// Reads arbitrary bytes as one "input" channel message; what reads must write
// back to a text that reads to the same event and writes to the same text
// again. Every failure's display text must itself be writable as a JSON
// string, since it ends up in a log line.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "input/event.hpp"
#include "transport/data_channel.hpp"

namespace fuzz = zelk::fuzz;
namespace host = zelk::host;
namespace webrtc = zelk::transport::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = host::parse_input_event(fuzz::input_text(data, size));
  if (!event) {
    fuzz::check_error_text(event.error(), webrtc::describe_error(webrtc::TransportError::Malformed{event.error()}));
    return 0;
  }
  const auto write = [](const host::InputEvent& e) -> zelk::Result<std::string, zelk::json::Error> {
    return host::input_event_text(e);
  };
  fuzz::check_round_trip("event", *event, write, host::parse_input_event);
  return 0;
}
