/*
 * Keeps the map from peer device ID to pinned key text, checks a presented key against it, and
 * moves the map to and from its JSON file. load_pins reads the file with a size cap and hands the
 * text to parse_pins, taking a missing file as an empty store. save_pins builds the text with
 * pins_text, refuses any text the loader would reject for size, and replaces the file through a
 * temporary sibling. File and JSON failures are wrapped into PinStoreError, whose text and debug
 * forms switch on the cause it holds.
 */
#include "trust/pins.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base/variant.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "system/fs.hpp"
#include "system/plain_file.hpp"

namespace zelk::pins {
namespace {

// Wrap a file-system or JSON error as the matching PinStoreError cause, so each failure path
// returns in one call.
PinStoreError io(OsError error) { return PinStoreError{PinStoreError::Io{std::move(error)}}; }
PinStoreError malformed(json::Error error) { return PinStoreError{PinStoreError::Malformed{std::move(error)}}; }

}  // namespace

std::string_view trust_text(PinCheck check) {
  switch (check) {
    case PinCheck::Absent:
      return "first";
    case PinCheck::Match:
      return "pinned";
    case PinCheck::Mismatch:
      return "changed";
  }
  // Reached only for a value outside the three enumerators, which is then shown as changed rather
  // than as trusted.
  return "changed";
}

std::string PinStoreError::text() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return e.error.text(); },
                        [](const Malformed& e) {
                          return fmt::format("the pin store is unreadable: {}", e.error.text());
                        },
                        [](const TooLarge& e) {
                          return fmt::format("the pin store would be {} bytes, more than {}", e.bytes,
                                             kMaxPinsFileBytes);
                        },
                    },
                    cause);
}

std::string PinStoreError::debug() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return fmt::format("Io({})", e.error.text()); },
                        [](const Malformed& e) { return fmt::format("Malformed({})", e.error.text()); },
                        [](const TooLarge& e) { return fmt::format("TooLarge({})", e.bytes); },
                    },
                    cause);
}

PinCheck check_pin(const PinMap& pins, std::string_view id, std::span<const std::uint8_t, 32> public_key) {
  const auto found = pins.find(id);
  if (found == pins.end()) return PinCheck::Absent;
  // sodium_bin2hex writes 64 lowercase digits plus a terminating zero, hence 65 chars. Only the 64
  // digits are compared, so a key beginning 0xAB reads "ab…" and a pinned "AB…" is a Mismatch.
  char hex[32 * 2 + 1];
  ::sodium_bin2hex(hex, sizeof hex, public_key.data(), public_key.size());
  return found->second == std::string_view(hex, 64) ? PinCheck::Match : PinCheck::Mismatch;
}

Result<std::string, json::Error> pins_text(const PinMap& pins) {
  std::string text;
  json::Writer writer(text, json::Layout::Indented);
  writer.begin_object();
  for (const auto& [id, key] : pins) writer.member(id, key);
  writer.end_object();
  if (auto written = writer.finish(); !written) return fail(std::move(written.error()));
  return text;
}

Result<PinMap, json::Error> parse_pins(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  const json::Object* members = value->as_object();
  if (!members) return fail(json::Error::invalid_type(*value, "a map"));
  PinMap pins;
  for (const json::Member& m : *members) {
    const std::string* key = m.value.as_string();
    if (!key) return fail(json::Error::invalid_type(m.value, "a string"));
    // A repeated ID overwrites its earlier value: {"a":"x","a":"y"} leaves a mapped to y.
    pins.insert_or_assign(m.key, *key);
  }
  return pins;
}

Result<PinStore, PinStoreError> load_pins(const std::filesystem::path& path) {
  auto text = system::plain_file::read_all(path, kMaxPinsFileBytes);
  if (!text) {
    // The store keeps the path even when the file is missing, so a later save_pins creates the
    // file there.
    if (system::plain_file::not_found(text.error())) return PinStore{.path = path, .pins = {}};
    return fail(io(std::move(text.error())));
  }
  auto pins = parse_pins(*text);
  if (!pins) return fail(malformed(std::move(pins.error())));
  return PinStore{.path = path, .pins = std::move(*pins)};
}

Result<void, PinStoreError> save_pins(const PinStore& store) {
  // A bare file name has an empty parent, and then no folder is created.
  if (const auto folder = store.path.parent_path(); !folder.empty()) {
    if (auto made = system::fs::create_dir_all(folder); !made) return fail(io(std::move(made.error())));
  }
  // Only a text that is not UTF-8 has no JSON form.
  auto text = pins_text(store.pins);
  if (!text) return fail(malformed(std::move(text.error())));
  // Never write a store its reader would refuse at the next start.
  if (text->size() > kMaxPinsFileBytes) return fail(PinStoreError{PinStoreError::TooLarge{text->size()}});
  auto temp = store.path;
  // replace_extension swaps only the last extension, so pins.json gives pins.json.tmp.
  temp.replace_extension("json.tmp");
  if (auto replaced = system::plain_file::replace_whole(store.path, temp, *text); !replaced) {
    return fail(io(std::move(replaced.error())));
  }
  return {};
}

}  // namespace zelk::pins
