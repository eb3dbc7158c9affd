// What travels on the "files" data channel: the JSON messages (both
// directions, reader and writer here) and the binary chunk frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/errors.hpp"

namespace zelk::files {

// One entry of a folder listing.
struct FileEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool hidden = false;

  template <class F>
  void fields(F&& f) {
    f("name", name), f("dir", dir), f("size", size), f("modifiedMs", modified_ms), f("hidden", hidden);
  }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

namespace message {

struct List {
  std::string path;
  template <class F>
  void fields(F&& f) { f("path", path); }
  friend bool operator==(const List&, const List&) = default;
};
struct Entries {
  std::string path;
  std::vector<FileEntry> entries;
  bool more = false;
  template <class F>
  void fields(F&& f) { f("path", path), f("entries", entries), f("more", more); }
  friend bool operator==(const Entries&, const Entries&) = default;
};
struct Refused {
  std::string path;
  std::string reason;
  template <class F>
  void fields(F&& f) { f("path", path), f("reason", reason); }
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Get {
  std::uint32_t id = 0;
  std::string path;
  std::uint64_t offset = 0;
  template <class F>
  void fields(F&& f) { f("id", id), f("path", path), f("offset", offset); }
  friend bool operator==(const Get&, const Get&) = default;
};
struct Put {
  std::uint32_t id = 0;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool replace = false;
  template <class F>
  void fields(F&& f) { f("id", id), f("path", path), f("size", size), f("offset", offset), f("replace", replace); }
  friend bool operator==(const Put&, const Put&) = default;
};
struct Ack {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  template <class F>
  void fields(F&& f) { f("id", id), f("seq", seq); }
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Done {
  std::uint32_t id = 0;
  std::string blake3;
  template <class F>
  void fields(F&& f) { f("id", id), f("blake3", blake3); }
  friend bool operator==(const Done&, const Done&) = default;
};
struct Verified {
  std::uint32_t id = 0;
  template <class F>
  void fields(F&& f) { f("id", id); }
  friend bool operator==(const Verified&, const Verified&) = default;
};
struct Cancel {
  std::uint32_t id = 0;
  template <class F>
  void fields(F&& f) { f("id", id); }
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Failed {
  std::uint32_t id = 0;
  std::string reason;
  template <class F>
  void fields(F&& f) { f("id", id), f("reason", reason); }
  friend bool operator==(const Failed&, const Failed&) = default;
};

}  // namespace message

using FilesMessage = std::variant<message::List, message::Entries, message::Refused, message::Get, message::Put,
                                  message::Ack, message::Done, message::Verified, message::Cancel, message::Failed>;

// The "type" tags, in variant order.
inline constexpr std::array<std::string_view, 10> kFilesTypes = {
    "list", "entries", "refused", "get", "put", "ack", "done", "verified", "cancel", "failed"};

std::string_view files_message_type(const FilesMessage& message);

// Reads one text message: an object tagged by "type" (or the array form:
// the tag, then the members in order). Strict: every member required, none
// twice, exact JSON types and ranges; unknown members are skipped.
Result<FilesMessage, json::Error> parse_files_message(std::string_view text);

// The compact JSON text, members in their fixed order, every member written.
// Fails only on a text that is not UTF-8.
Result<std::string, json::Error> files_message_text(const FilesMessage& message);

// --- Chunk frames: u32 id, u32 seq (little-endian), then the payload ---

inline constexpr std::size_t kChunkHeader = 8;
inline constexpr std::size_t kChunkPayload = 16'384;

struct ChunkView {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_chunk(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> payload);
// Nothing for a message shorter than the header.
std::optional<ChunkView> decode_chunk(std::span<const std::uint8_t> bytes);

}  // namespace zelk::files
