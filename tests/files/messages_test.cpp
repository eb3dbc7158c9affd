/*
 * Tests the files protocol's message codec and its binary chunk frames. Each message kind is
 * written to compact JSON with its members in a fixed order and parsed back equal. The parser also
 * takes members in any order, unknown members, trailing white space and a positional array form.
 * It refuses missing, repeated or mistyped members, numbers out of range or not written as plain
 * digits, and any text after the value. A chunk frame is a four-byte id and a four-byte sequence
 * number, both little-endian, followed by the payload.
 */
#include "files/messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::files {
namespace {

// Each case is checked both ways. The written text must match byte for byte, then parsing it must
// give back an equal message, so the writer and the parser agree on member order and escaping.
TEST(FilesMessages, WritesEveryKindCompactWithEveryMember) {
  struct Case {
    FilesMessage message;
    std::string_view text;
  };
  const Case cases[] = {
      {message::List{"C:\\Users"}, R"({"type":"list","path":"C:\\Users"})"},
      {message::Entries{"", {FileEntry{"C:\\", true, 0, 1700000000000, false}, FileEntry{"a\"b/c\x01", false, 5, 0, true}},
                        true},
       R"({"type":"entries","path":"","entries":[{"name":"C:\\","dir":true,"size":0,"modifiedMs":1700000000000,"hidden":false},{"name":"a\"b/c\u0001","dir":false,"size":5,"modifiedMs":0,"hidden":true}],"more":true})"},
      {message::Entries{"x", {}, false}, R"({"type":"entries","path":"x","entries":[],"more":false})"},
      {message::Refused{"p", "not a folder"}, R"({"type":"refused","path":"p","reason":"not a folder"})"},
      {message::Get{7, "C:\\a.txt", 0}, R"({"type":"get","id":7,"path":"C:\\a.txt","offset":0})"},
      {message::Put{0, "a.txt", 18446744073709551615u, 16384, false},
       R"({"type":"put","id":0,"path":"a.txt","size":18446744073709551615,"offset":16384,"replace":false})"},
      {message::Ack{4294967295u, 63}, R"({"type":"ack","id":4294967295,"seq":63})"},
      {message::Done{1, "af13"}, R"({"type":"done","id":1,"blake3":"af13"})"},
      {message::Verified{2}, R"({"type":"verified","id":2})"},
      {message::Cancel{3}, R"({"type":"cancel","id":3})"},
      {message::Failed{4, "tab\there\nnewline é"}, R"({"type":"failed","id":4,"reason":"tab\there\nnewline é"})"},
  };
  for (const auto& c : cases) {
    auto text = files_message_text(c.message);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    auto back = parse_files_message(*text);
    // A parse failure prints the parser's own error text, naming what it objected to.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.message) << c.text;
  }
}

// The array form lists values in the order the object form writes its members: ["ack",5,63] is id
// 5, seq 63. Each entry is a nested array in the same member order.
TEST(FilesMessages, ReadsTheAcceptedForms) {
  struct Case {
    std::string_view name;
    std::string_view text;
    FilesMessage expected;
  };
  const Case cases[] = {
      {"type last", R"({"path":"C:\\x","type":"list"})", message::List{"C:\\x"}},
      {"unknown members skipped", R"({"type":"verified","id":1,"extra":[1,{"a":null}]})", message::Verified{1}},
      {"unknown member in an entry", R"({"type":"entries","path":"","entries":[{"name":"n","dir":false,"size":1,"modifiedMs":2,"hidden":false,"x":1}],"more":false})",
       message::Entries{"", {FileEntry{"n", false, 1, 2, false}}, false}},
      {"largest id", R"({"type":"cancel","id":4294967295})", message::Cancel{4294967295u}},
      {"largest size", R"({"type":"put","id":1,"path":"a","size":18446744073709551615,"offset":0,"replace":false})",
       message::Put{1, "a", 18446744073709551615u, 0, false}},
      {"white space after", "{\"type\":\"cancel\",\"id\":1}  \r\n\t", message::Cancel{1}},
      {"array form", R"(["ack",5,63])", message::Ack{5, 63}},
      {"array form with an entry array", R"(["entries","p",[["n",true,0,0,false]],false])",
       message::Entries{"p", {FileEntry{"n", true, 0, 0, false}}, false}},
  };
  for (const auto& c : cases) {
    auto got = parse_files_message(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// Only the failure is checked, not which error comes back. A whole value written as 1.0 or 1e3 is
// still refused, as is 4294967296, one past the u32 id range. A required member that is null or
// absent is refused in the same way.
TEST(FilesMessages, RejectsWhatIsNotExactlyAMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"get without offset", R"({"type":"get","id":1,"path":"a"})"},
      {"put without replace", R"({"type":"put","id":1,"path":"a","size":1,"offset":0})"},
      {"entries without more", R"({"type":"entries","path":"a","entries":[]})"},
      {"type twice", R"({"type":"cancel","type":"cancel","id":1})"},
      {"member twice", R"({"type":"cancel","id":1,"id":2})"},
      {"no type", R"({"id":1})"},
      {"unknown type", R"({"type":"delete","id":1})"},
      {"type not a string", R"({"type":5,"id":1})"},
      {"id above u32", R"({"type":"cancel","id":4294967296})"},
      {"negative id", R"({"type":"cancel","id":-1})"},
      {"fraction", R"({"type":"cancel","id":1.0})"},
      {"exponent", R"({"type":"cancel","id":1e3})"},
      {"null member", R"({"type":"list","path":null})"},
      {"string for bool", R"({"type":"put","id":1,"path":"a","size":1,"offset":0,"replace":"no"})"},
      {"incomplete entry", R"({"type":"entries","path":"a","entries":[{"name":"n"}],"more":false})"},
      {"second value", R"({"type":"cancel","id":1} {})"},
      {"trailing text", R"({"type":"cancel","id":1}x)"},
      {"array too short", R"(["ack",5])"},
      {"array too long", R"(["ack",5,6,7])"},
      {"empty array", "[]"},
      {"string", R"("list")"},
      {"number", "5"},
      {"null", "null"},
      {"not JSON", "{type:list}"},
      {"too deep", std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_files_message(text).has_value()) << name;
}

// Worked example: id 0x01020304 becomes bytes 04 03 02 01 and seq 0xa0b0c0d0 becomes d0 c0 b0 a0.
// The payload 1 2 3 follows, eleven bytes in all.
TEST(ChunkFrames, CarryIdSeqAndPayloadLittleEndian) {
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  const auto frame = encode_chunk(0x01020304, 0xa0b0c0d0, payload);
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{4, 3, 2, 1, 0xd0, 0xc0, 0xb0, 0xa0, 1, 2, 3}));
  const auto view = decode_chunk(frame);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->id, 0x01020304u);
  EXPECT_EQ(view->seq, 0xa0b0c0d0u);
  // The decoded payload is copied into a vector so it can be compared with the original bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(view->payload.begin(), view->payload.end()), payload);
  // Seven bytes are no frame; eight are a frame with an empty payload.
  EXPECT_FALSE(decode_chunk(std::span(frame).first(7)).has_value());
  ASSERT_TRUE(decode_chunk(std::span(frame).first(8)).has_value());
  EXPECT_TRUE(decode_chunk(std::span(frame).first(8))->payload.empty());
}

}  // namespace
}  // namespace zelk::files
