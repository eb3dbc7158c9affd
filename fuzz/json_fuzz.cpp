// Parses arbitrary bytes as JSON; what parses must write back, in both
// layouts, to a text that parses to the same tree and writes to the same text
// again. The typed readers run over every tree, and every error text must be
// writable as a JSON string, since errors end up in logs and messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace fuzz = zelk::fuzz;
namespace json = zelk::json;

namespace {

using fuzz::check_error_text;

void check_written_as(const json::Value& tree, json::Layout layout) {
  fuzz::check_round_trip(
      "tree", tree, [layout](const json::Value& v) { return json::to_text(v, layout); },
      [](std::string_view text) { return json::parse(text); });
}

constexpr std::string_view kKinds[] = {"ping", "grant", "call"};
constexpr std::string_view kCalls[] = {"offer", "end"};

void exercise_readers(const json::Value& tree) {
  if (auto tagged = json::read_tagged(tree, "type", kKinds, "internally tagged enum ControlMessage")) {
    json::ObjectReader r(tagged->fields);
    if (tagged->index == 2) {
      if (auto call = json::read_tagged(tagged->fields, "call", kCalls)) {
        json::ObjectReader c(call->fields);
        (void)c.required<std::uint32_t>("id");
        (void)c.optional<std::string>("sdp");
        if (!c.finish()) check_error_text(c.finish().error());
      } else {
        check_error_text(call.error());
      }
    }
    (void)r.required<std::uint64_t>("sent");
    (void)r.optional<std::int32_t>("x");
    (void)r.defaulted<bool>("input", false);
    (void)r.required("list", json::list_of(json::expecting<std::string>("path string")));
    (void)r.optional("words", json::array_of<4>([](const json::Value& v) { return json::read_string(v); }));
    (void)r.flatten([](json::Fields f) {
      json::ObjectReader inner(std::move(f));
      auto password = inner.required<zelk::SecretBuffer>("password");
      return inner.finish(std::move(password));
    });
    if (auto done = r.finish(); !done) check_error_text(done.error());
  } else {
    check_error_text(tagged.error());
  }
  if (auto variant = json::read_variant(tree, kCalls, "enum Call")) {
    if (auto unit = variant->unit(); !unit) check_error_text(unit.error());
  } else {
    check_error_text(variant.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = json::parse(fuzz::input_text(data, size));
  if (!tree) {
    check_error_text(tree.error());
    return 0;
  }
  check_written_as(*tree, json::Layout::Compact);
  check_written_as(*tree, json::Layout::Indented);
  exercise_readers(*tree);
  return 0;
}
