// Reads arbitrary bytes as one broker frame, in both directions: as what a
// device accepts and as what a broker accepts. What reads must write back,
// read again to the same message and write again to the same text; every
// error text must be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "signal/messages.hpp"

namespace fuzz = zelk::fuzz;
namespace signal = zelk::signal;

namespace {

template <class Parse, class Write>
void check(std::string_view text, std::string_view noun, Parse parse, Write write) {
  auto message = parse(text);
  if (!message) {
    fuzz::check_error_text(message.error());
    return;
  }
  fuzz::check_round_trip(noun, *message, write, parse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);
  check(text, "message from the broker", signal::parse_from_broker, signal::from_broker_text);
  check(text, "message to the broker", signal::parse_to_broker, signal::to_broker_text);
  return 0;
}
