// The unattended-access record read from its (unsealed) JSON, and the login
// messages a viewer sends: whatever the bytes, reading fails cleanly or gives
// a value that writes back to the same text, and a login never crashes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "trust/unattended.hpp"

namespace unattended = zelk::unattended;
namespace fuzz = zelk::fuzz;

namespace {

const unattended::Unattended& sample_record() {
  static const unattended::Unattended record = [] {
    auto made = unattended::register_password(zelk::SecretBuffer("correct horse battery"), false);
    if (!made) fuzz::fault("the sample record was not made", made.error().text());
    return std::move(*made);
  }();
  return record;
}

std::string as_text(const zelk::SecretBuffer& bytes) { return std::string(bytes.view()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);

  if (auto record = unattended::read_json(text)) {
    auto write = [](const unattended::Unattended& r) -> zelk::Result<std::string, zelk::json::Error> {
      auto written = unattended::write_json(r);
      if (!written) return zelk::fail(written.error());
      return as_text(*written);
    };
    fuzz::check_round_trip("record", *record, write,
                           [](std::string_view t) { return unattended::read_json(t); });
  } else {
    fuzz::check_error_text(record.error());
  }

  // The first 96 bytes as the viewer's first message, what follows as its finish.
  const auto bytes = std::span<const std::uint8_t>(data, size);
  const auto first = bytes.first(std::min<std::size_t>(size, 96));
  auto started = unattended::login_start(sample_record(), first, "zelk-remote unattended login v1|A|B");
  if (started) {
    auto finished = unattended::login_finish(std::move(started->pending), bytes.subspan(first.size()));
    if (finished && finished->size() != 64) fuzz::fault("a session key of another size", "");
  }
  return 0;
}
