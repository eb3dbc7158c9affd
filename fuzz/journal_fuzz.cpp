// Reads arbitrary bytes as one journal line; a line that reads must write
// back to a line that reads to the same entry and writes to the same text.
// The same bytes as a whole journal must give a reading that obeys its
// counts and survives the pipe's writer and reader unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "journal/journal.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace fuzz = zelk::fuzz;
namespace json = zelk::json;
namespace session = zelk::session;

namespace {

void check_line(std::string_view text) {
  auto entry = session::parse_entry(text);
  if (!entry) {
    fuzz::check_error_text(entry.error());
    return;
  }
  fuzz::check_round_trip("entry", *entry, session::entry_line, session::parse_entry, fuzz::Lines::One);
}

zelk::Result<std::string, json::Error> reading_text(const session::Reading& reading) {
  return fuzz::written_text([&](json::Writer& w) { session::write_reading(reading, w); });
}

zelk::Result<session::Reading, json::Error> read_reading_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return zelk::fail(value.error());
  return session::read_reading(*value);
}

void check_reading(std::string_view text) {
  const session::Reading reading = session::verify(text, 3);
  if (reading.entries.size() > 3 || reading.breaks > reading.total) fuzz::fault("counts do not hold", text);
  fuzz::check_round_trip("reading", reading, reading_text, read_reading_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);
  check_line(text);
  check_reading(text);
  return 0;
}
