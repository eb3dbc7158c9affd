// Reads arbitrary bytes as one journal line; a line that reads must write
// back to a line that reads to the same entry and writes to the same text.
// The same bytes as a whole journal must give a reading that obeys its
// counts and survives the pipe's writer and reader unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "session/journal.hpp"

namespace session = zelk::session;
namespace json = zelk::json;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_line(std::string_view text) {
  auto entry = session::parse_entry(text);
  if (!entry) return;
  auto line = session::entry_line(*entry);
  if (!line) fault("a read entry does not write", line.error().text());
  if (line->find('\n') != std::string::npos) fault("a written line holds a line feed", *line);
  auto again = session::parse_entry(*line);
  if (!again) fault("a written line does not read", again.error().text() + "\n" + *line);
  if (!(*again == *entry)) fault("entry changed on the way back", *line);
  auto rewritten = session::entry_line(*again);
  if (!rewritten || *rewritten != *line) fault("second writing differs", *line);
}

void check_reading(std::string_view text) {
  const session::Reading reading = session::verify(text, 3);
  if (reading.entries.size() > 3 || reading.breaks > reading.total) fault("counts do not hold", text);
  std::string out;
  json::Writer w(out);
  session::write_reading(reading, w);
  if (!w.finish()) fault("a reading does not write", w.finish().error().text());
  auto value = json::parse(out);
  if (!value) fault("a written reading does not parse", out);
  auto back = session::read_reading(*value);
  if (!back) fault("a written reading does not read", back.error().text() + "\n" + out);
  if (!(*back == reading)) fault("reading changed on the way back", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_line(text);
  check_reading(text);
  return 0;
}
