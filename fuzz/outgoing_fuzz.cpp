// Reads arbitrary bytes as one engine output line, the way the desktop's pipe
// client does. What reads must write back, read again to the same message and
// write again to the same text; every error text must be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/outgoing.hpp"
#include "json/write.hpp"
#include "session/outgoing.hpp"

namespace json = zelk::json;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error_text(const json::Error& e) {
  if (e.message().empty()) fault("empty error text", "");
  std::string out;
  json::Writer w(out);
  w.value(e.text());
  if (!w.finish()) fault("error text is not UTF-8", e.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = zelk::backend::read_outgoing_line(line);
  if (!message) {
    check_error_text(message.error());
    return 0;
  }
  std::string text;
  if (auto written = zelk::session::write_outgoing(*message, text); !written) {
    fault("a message that was read does not write", written.error().text());
  }
  if (text.find('\n') != std::string::npos) fault("a written line holds a line feed", text);
  auto again = zelk::backend::read_outgoing_line(text);
  if (!again) fault("written text does not read", again.error().text() + "\n" + text);
  if (!(*again == *message)) fault("message changed on the way back", text);
  std::string rewritten;
  if (!zelk::session::write_outgoing(*again, rewritten) || rewritten != text) {
    fault("second writing differs", text);
  }
  return 0;
}
