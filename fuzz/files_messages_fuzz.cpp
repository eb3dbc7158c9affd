// Reads arbitrary bytes as one files-channel message; what reads must write
// back to a text that reads to the same message and writes to the same text
// again, and a failure's text must be writable into a log line.
#include <cstddef>
#include <cstdint>

#include "files/messages.hpp"
#include "fuzz_support.hpp"

namespace fuzz = zelk::fuzz;
namespace files = zelk::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = files::parse_files_message(fuzz::input_text(data, size));
  if (!message) {
    fuzz::check_error_text(message.error());
    return 0;
  }
  fuzz::check_round_trip("message", *message, files::files_message_text, files::parse_files_message);
  (void)files::decode_chunk(std::span(data, size));
  return 0;
}
