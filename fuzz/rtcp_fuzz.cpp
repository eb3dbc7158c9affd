// Reads arbitrary bytes as one compound RTCP packet from a viewer. Whatever the
// bytes, parsing stays inside them (the sanitizers watch that) and fails with
// a display text or gives items; a compound packet that parses also parses
// when sent twice in a row, to the same items twice.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "transport/rtcp.hpp"

namespace fuzz = zelk::fuzz;
namespace webrtc = zelk::transport::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy, so that a read past the end is a heap overflow the
  // sanitizer reports rather than a read into libFuzzer's own buffer.
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto items = webrtc::parse_rtcp(bytes);
  if (!items) {
    if (items.error().reason.empty()) fuzz::fault("empty error reason", items.error().text());
    if (items.error().offset >= size && size != 0) fuzz::fault("error offset outside the input", items.error().text());
    return 0;
  }
  std::vector<std::uint8_t> twice(bytes);
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  auto again = webrtc::parse_rtcp(twice);
  if (!again) fuzz::fault("a packet that parses does not parse twice", again.error().text());
  std::vector<webrtc::RtcpItem> expected(*items);
  expected.insert(expected.end(), items->begin(), items->end());
  if (*again != expected) fuzz::fault("a packet sent twice gives other items", "");
  return 0;
}
