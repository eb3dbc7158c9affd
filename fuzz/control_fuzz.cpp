// Reads arbitrary bytes as one control message; what reads must write back to
// a text that reads to the same message and writes to the same text again.
// Every failure's display text must itself be writable as a JSON string,
// since it ends up in a log line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/write.hpp"
#include "transport/control.hpp"

namespace json = zelk::json;
namespace webrtc = zelk::transport::webrtc;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error_text(const json::Error& e) {
  if (e.message().empty()) fault("empty error text", "");
  const std::string text = webrtc::describe_error(webrtc::TransportError::Malformed{e});
  std::string out;
  json::Writer w(out);
  w.value(text);
  if (!w.finish()) fault("error text is not UTF-8", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = webrtc::parse_control_message(bytes);
  if (!message) {
    check_error_text(message.error());
    return 0;
  }
  auto text = webrtc::control_message_text(*message);
  if (!text) fault("a message that was read does not write", text.error().text());
  auto again = webrtc::parse_control_message(*text);
  if (!again) fault("written text does not read", again.error().text() + "\n" + *text);
  if (!(*again == *message)) fault("message changed on the way back", *text);
  auto rewritten = webrtc::control_message_text(*again);
  if (!rewritten || *rewritten != *text) fault("second writing differs", *text);
  return 0;
}
