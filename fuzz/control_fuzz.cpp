// Reads arbitrary bytes as one control message; what reads must write back to
// a text that reads to the same message and writes to the same text again.
// Every failure's display text must itself be writable as a JSON string,
// since it ends up in a log line.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "transport/control.hpp"

namespace fuzz = zelk::fuzz;
namespace webrtc = zelk::transport::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = webrtc::parse_control_message(fuzz::input_text(data, size));
  if (!message) {
    fuzz::check_error_text(message.error(), webrtc::describe_error(webrtc::TransportError::Malformed{message.error()}));
    return 0;
  }
  fuzz::check_round_trip("message", *message, webrtc::control_message_text, webrtc::parse_control_message);
  return 0;
}
