/*
 * Converts files-protocol messages between JSON text and FilesMessage, and frames binary chunks.
 * Each message struct lists its members through fields(), which drives counting, reading and
 * writing alike. Parsing accepts two forms. One is an array whose first element names the variant
 * and whose remaining elements are the members in fields order. The other is an object tagged by
 * "type", with its members in any order. Writing always produces the tagged object. A chunk
 * carries two little-endian 32-bit words, an id and a sequence number, ahead of its payload.
 */
#include "files/messages.hpp"

#include <type_traits>
#include <utility>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace zelk::files {

namespace {

// Used only in error texts, in FilesMessage's alternative order; the tags matched on the wire come
// from kFilesTypes.
constexpr std::array<std::string_view, 10> kVariantNames = {"List", "Entries", "Refused", "Get", "Put",
                                                            "Ack",  "Done",    "Verified", "Cancel", "Failed"};

// Counts members by running fields on a default-made T, so T must be default-constructible.
template <class T>
std::size_t member_count() {
  std::size_t n = 0;
  T probe{};
  probe.fields([&](std::string_view, auto&) { ++n; });
  return n;
}

std::string array_expectation(std::string_view what, std::size_t count) {
  // With count 2 this gives "struct FileEntry with 2 elements"; a count of 1 drops the "s".
  return fmt::format("{} with {} element{}", what, count, count == 1 ? "" : "s");
}

Result<FileEntry, json::Error> read_entry(const json::Value& v);

// Reads one member's value by its C++ type.
template <class T>
Result<T, json::Error> read_member(const json::Value& v) {
  // Entry lists go through read_entry, so each entry may itself be an array or an object.
  if constexpr (std::is_same_v<T, std::vector<FileEntry>>) {
    return json::list_of(read_entry)(v);
  } else {
    return json::read<T>(v);
  }
}

// Members from an object, in any order.
template <class T>
Result<T, json::Error> read_object_form(json::ObjectReader reader) {
  T out{};
  out.fields([&](std::string_view key, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    member = reader.required(key, [](const json::Value& v) { return read_member<M>(v); });
  });
  return reader.finish(std::move(out));
}

// Members from array elements, in table order, starting at `first`.
template <class T>
Result<T, json::Error> read_array_form(const json::Value& v, std::size_t first, std::string_view what) {
  const auto& items = *v.as_array();
  const std::size_t count = member_count<T>();
  const std::string expected = array_expectation(what, count);
  // After `first` there must be exactly one element per member. For a message, element 0 is the
  // tag, so a message of 3 members needs 4 elements.
  if (items.size() - first != count) {
    return std::unexpected(json::Error::invalid_length(items.size() - first, expected, v.position()));
  }
  T out{};
  std::optional<json::Error> error;
  std::size_t at = first;
  out.fields([&](std::string_view, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    // at advances for every member even after an error, but conversion stops at the first failure,
    // which is the one reported.
    const json::Value& item = items[at++];
    if (error) return;
    auto r = read_member<M>(item);
    if (!r) error = std::move(r.error());
    else member = std::move(*r);
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

Result<FileEntry, json::Error> read_entry(const json::Value& v) {
  if (v.as_array()) return read_array_form<FileEntry>(v, 0, "struct FileEntry");
  return read_object_form<FileEntry>(json::ObjectReader(v, "struct FileEntry"));
}

template <std::size_t I = 0>
Result<FilesMessage, json::Error> read_variant(std::size_t index, const json::Value* array, json::Fields* fields) {
  if constexpr (I == std::variant_size_v<FilesMessage>) {
    return std::unexpected(json::Error(json::ErrorKind::Custom, "unknown variant"));
  } else {
    if (index != I) return read_variant<I + 1>(index, array, fields);
    using T = std::variant_alternative_t<I, FilesMessage>;
    const std::string what = fmt::format("struct variant FilesMessage::{}", kVariantNames[I]);
    // Exactly one of array and fields is given. The array form skips the tag at element 0, and the
    // object form reads the fields that read_tagged left after the "type" tag.
    auto r = array ? read_array_form<T>(*array, 1, what) : read_object_form<T>(json::ObjectReader(std::move(*fields)));
    if (!r) return std::unexpected(std::move(r.error()));
    return FilesMessage(std::in_place_index<I>, std::move(*r));
  }
}

void write_entry(const FileEntry& entry, json::Writer& out) {
  out.begin_object();
  // fields is not const, so the cast lets it visit the members; they are only read here.
  const_cast<FileEntry&>(entry).fields([&](std::string_view key, const auto& member) { out.member(key, member); });
  out.end_object();
}

}  // namespace

// The index picks the tag, so kFilesTypes must list the tags in the order of FilesMessage's
// alternatives.
std::string_view files_message_type(const FilesMessage& message) { return kFilesTypes[message.index()]; }

Result<FilesMessage, json::Error> parse_files_message(std::string_view text) {
  auto tree = json::parse(text, json::ParseOptions{.max_depth = 127});
  if (!tree) return std::unexpected(std::move(tree.error()));
  constexpr std::string_view kExpected = "internally tagged enum FilesMessage";
  if (const auto* items = tree->as_array()) {
    // An empty array cannot carry the variant tag, so it is refused as having the wrong length.
    if (items->empty()) return std::unexpected(json::Error::invalid_length(0, kExpected, tree->position()));
    const auto* tag = (*items)[0].as_string();
    if (!tag) return std::unexpected(json::Error::invalid_type((*items)[0], "variant identifier"));
    auto index = json::match_name(*tag, kFilesTypes, (*items)[0].position());
    if (!index) return std::unexpected(std::move(index.error()));
    return read_variant(*index, &*tree, nullptr);
  }
  auto tagged = json::read_tagged(*tree, "type", kFilesTypes, kExpected);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_variant(tagged->index, nullptr, &tagged->fields);
}

Result<std::string, json::Error> files_message_text(const FilesMessage& message) {
  std::string text;
  text.reserve(128);
  json::Writer out(text);
  // The tag goes first, then each member in fields order. Entry lists are written entry by entry
  // through write_entry, so entries always go out as objects.
  out.begin_object().member("type", files_message_type(message));
  std::visit(
      [&](const auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        const_cast<T&>(m).fields([&](std::string_view key, const auto& member) {
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (std::is_same_v<M, std::vector<FileEntry>>) {
            out.key(key).begin_array();
            for (const auto& entry : member) write_entry(entry, out);
            out.end_array();
          } else {
            out.member(key, member);
          }
        });
      },
      message);
  out.end_object();
  // The writer can still fail at finish; text is returned only after it reports success.
  if (auto done = out.finish(); !done) return std::unexpected(std::move(done.error()));
  return text;
}

std::vector<std::uint8_t> encode_chunk(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> payload) {
  std::uint8_t header[kChunkHeader];
  // Little-endian: id 0x01020304 becomes header bytes 04 03 02 01, and seq fills bytes 4 to 7 the
  // same way.
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(id >> (8 * i));
    header[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  }
  // Reserved and appended, so the frame's bytes are written once (no zero-fill).
  // The header is assigned: g++ 12 at -O2 takes an insert into the empty
  // reserved vector for an overflow of the payload's insert after it.
  std::vector<std::uint8_t> frame;
  frame.reserve(kChunkHeader + payload.size());
  frame.assign(header, header + kChunkHeader);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<ChunkView> decode_chunk(std::span<const std::uint8_t> bytes) {
  // Fewer bytes than the header gives nothing; exactly a header gives an empty payload.
  if (bytes.size() < kChunkHeader) return std::nullopt;
  ChunkView view;
  for (int i = 0; i < 4; ++i) {
    view.id |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    view.seq |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
  }
  // The payload is a view into the caller's bytes and is valid only while they are.
  view.payload = bytes.subspan(kChunkHeader);
  return view;
}

}  // namespace zelk::files
