// Pinned peer keys: the public key first seen for each peer device ID, kept in
// "pins.json" and checked on every later contact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/errors.hpp"

namespace zelk::pins {

// Peer device ID to key text (64 lowercase hex digits as the engine writes
// it; any text is kept as it is), in byte order of the IDs.
using PinMap = std::map<std::string, std::string, std::less<>>;

// The pin map and its file. Owned by the engine task, the only reader and writer.
struct PinStore {
  std::filesystem::path path;
  PinMap pins;
};

enum class PinCheck : std::uint8_t {
  Absent,    // no pin for the ID
  Match,     // the pinned text is the key's hex text
  Mismatch,  // another text is pinned
};

// "first", "pinned" or "changed", as the user is shown it.
std::string_view trust_text(PinCheck check);

// Why "pins.json" could not be read or written.
struct PinStoreError {
  // Stands for the file-system error entirely.
  struct Io {
    OsError error;
  };
  // The file is not a JSON object of texts.
  struct Malformed {
    json::Error error;
  };

  // The text would be larger than what `load_pins` reads back.
  struct TooLarge {
    std::uint64_t bytes = 0;
  };

  std::variant<Io, Malformed, TooLarge> cause;

  std::string text() const;
  // The variant name and its payload in parentheses.
  std::string debug() const;
};

// Compares the key's lowercase hex text with the text pinned for `id` (exact,
// case-sensitive ID; byte-for-byte key text). Never changes the map.
PinCheck check_pin(const PinMap& pins, std::string_view id, std::span<const std::uint8_t, 32> public_key);

// The file's text: "{}" when empty, else one member a line, two spaces in, no
// final line feed. Fails only for a text that is not UTF-8.
Result<std::string, json::Error> pins_text(const PinMap& pins);

// Reads a file's text: white space around one object whose members are all
// texts; of a repeated ID the last value counts.
Result<PinMap, json::Error> parse_pins(std::string_view text);

// About a hundred bytes a pinned device: room for ten thousand of them.
inline constexpr std::uint64_t kMaxPinsFileBytes = 1024 * 1024;

// The store at `path`; an empty one when the file does not exist. A file
// larger than kMaxPinsFileBytes, or not a regular file, is refused.
Result<PinStore, PinStoreError> load_pins(const std::filesystem::path& path);

// Replaces the file with the whole map, creating its folder first. The text
// goes to the sibling with the extension "json.tmp", is put on the disk and
// renamed over the file; a failure leaves the old file as it was. A text
// larger than kMaxPinsFileBytes is not written (TooLarge).
Result<void, PinStoreError> save_pins(const PinStore& store);

}  // namespace zelk::pins
