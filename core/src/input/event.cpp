/*
 * Reads and writes viewer input events as JSON. parse_input_event parses the bytes, then takes
 * either the array form, whose first element names the kind and whose later elements are its
 * members by position, or the object form tagged by "type". Both forms feed the same read_members
 * through readers with the same required and finish calls, ElementReader for arrays and
 * json::ObjectReader for objects, so each kind's member list is written once. kTypes,
 * kMemberCounts and kArrayExpected are indexed by the variant's alternative index and must keep
 * its order.
 */
#include "input/event.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/variant.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace zelk::host {
namespace {

constexpr std::array<std::string_view, 5> kTypes = {"mouse_move", "mouse_button", "wheel", "key", "text"};
constexpr std::array<std::string_view, 5> kButtons = {"left", "middle", "right", "back", "forward"};

// The index into kButtons is cast straight to PointerButton, so the table must keep the enum's
// order; unit() rejects a variant that carries a payload.
Result<PointerButton, json::Error> read_button(const json::Value& v) {
  auto variant = json::read_variant(v, kButtons, "enum PointerButton");
  if (!variant) return fail(std::move(variant.error()));
  if (auto unit = variant->unit(); !unit) return fail(std::move(unit.error()));
  return static_cast<PointerButton>(variant->index);
}

// The members of the array form, taken in order; the same calls as
// `json::ObjectReader`, so that one reader per kind serves both forms.
class ElementReader {
 public:
  ElementReader(const json::Array& items, std::size_t wanted, std::string_view expected, json::Position at)
      : items_(items), wanted_(wanted), expected_(expected), at_(at) {}

  // Only the first failure is kept; after it, or once the elements run out, each call returns a
  // default T and the fault surfaces from finish.
  template <class F>
  json::read_result_t<F> required(std::string_view, F&& read_value) {
    using T = json::read_result_t<F>;
    const std::size_t index = next_++;
    if (error_ || index >= items_.size()) return T{};
    auto r = read_value(items_[index]);
    if (!r) {
      error_ = std::move(r.error());
      return T{};
    }
    return std::move(*r);
  }
  template <class T>
  T required(std::string_view name) {
    return required(name, [](const json::Value& v) { return json::read<T>(v); });
  }

  // A missing or extra element is reported as a length counted without the tag: ["wheel", 5] has 2
  // items against 3 wanted and gives invalid_length(1, the Wheel text).
  template <class T>
  Result<T, json::Error> finish(T value) {
    if (error_) return fail(std::move(*error_));
    if (items_.size() != wanted_) {
      return fail(json::Error::invalid_length(items_.size() - 1, expected_, at_));
    }
    return value;
  }

 private:
  const json::Array& items_;
  std::size_t wanted_;  // the tag included
  std::string_view expected_;
  json::Position at_;
  std::size_t next_ = 1;  // past the tag
  std::optional<json::Error> error_;
};

// The kind's members, in table order, from either form.
template <class T, class Reader>
T read_members(Reader& r) {
  // Braced designated initializers are evaluated in order, which keeps the positional
  // ElementReader's reads in table order.
  if constexpr (std::is_same_v<T, MouseMove>) {
    return MouseMove{.x = r.template required<std::uint16_t>("x"),
                     .y = r.template required<std::uint16_t>("y"),
                     .screen = r.template required<std::uint32_t>("screen")};
  } else if constexpr (std::is_same_v<T, MouseButton>) {
    return MouseButton{.button = r.required("button", read_button), .down = r.template required<bool>("down")};
  } else if constexpr (std::is_same_v<T, Wheel>) {
    return Wheel{.dx = r.template required<std::int16_t>("dx"), .dy = r.template required<std::int16_t>("dy")};
  } else if constexpr (std::is_same_v<T, Key>) {
    return Key{.code = r.template required<std::string>("code"), .down = r.template required<bool>("down")};
  } else {
    return Text{.utf8 = r.template required<std::string>("utf8")};
  }
}

template <class Reader>
Result<InputEvent, json::Error> read_kind(std::size_t index, Reader& r) {
  // The alternative at index is chosen by type; all its members are read before finish checks the
  // collected error and the length, and the result is widened to InputEvent.
  return with_alternative<InputEvent>(index, [&]<class T>(std::type_identity<T>) {
    return widen<InputEvent>(r.finish(read_members<T>(r)));
  });
}

// Each count must match the number of members read_members reads for that kind.
constexpr std::array<std::size_t, 5> kMemberCounts = {3, 2, 2, 2, 1};
constexpr std::array<std::string_view, 5> kArrayExpected = {
    "tuple variant InputEvent::MouseMove with 3 elements", "tuple variant InputEvent::MouseButton with 2 elements",
    "tuple variant InputEvent::Wheel with 2 elements", "tuple variant InputEvent::Key with 2 elements",
    "tuple variant InputEvent::Text with 1 element"};

Result<InputEvent, json::Error> read_array_form(const json::Value& v, const json::Array& items) {
  // An empty array has no tag to name a kind.
  if (items.empty()) return fail(json::Error::invalid_length(0, "variant identifier", v.position()));
  const auto* name = items.front().as_string();
  if (!name) return fail(json::Error::invalid_type(items.front(), "variant identifier"));
  auto index = json::match_name(*name, kTypes, items.front().position());
  if (!index) return fail(std::move(index.error()));
  // The wanted length adds one for the tag.
  ElementReader r(items, kMemberCounts[*index] + 1, kArrayExpected[*index], v.position());
  return read_kind(*index, r);
}

}  // namespace

std::string_view pointer_button_name(PointerButton button) {
  return kButtons[static_cast<std::size_t>(button)];
}

// Indexes kTypes by the variant's alternative, so kTypes must list the kinds in InputEvent's
// order.
std::string_view input_event_type(const InputEvent& event) { return kTypes[event.index()]; }

Result<InputEvent, json::Error> parse_input_event(std::string_view bytes) {
  auto tree = json::parse(bytes, json::ParseOptions{.max_depth = 127});
  if (!tree) return fail(std::move(tree.error()));
  if (const auto* items = tree->as_array()) return read_array_form(*tree, *items);
  auto tagged = json::read_tagged(*tree, "type", kTypes, "internally tagged enum InputEvent");
  if (!tagged) return fail(std::move(tagged.error()));
  json::ObjectReader r(std::move(tagged->fields));
  return read_kind(tagged->index, r);
}

std::string input_event_text(const InputEvent& event) {
  std::string text;
  json::Writer out(text);
  // "type" comes first, then the members in the order read_members takes them.
  out.begin_object().member("type", input_event_type(event));
  std::visit(Overloaded{
                 [&](const MouseMove& m) { out.member("x", m.x).member("y", m.y).member("screen", m.screen); },
                 [&](const MouseButton& b) {
                   out.member("button", pointer_button_name(b.button)).member("down", b.down);
                 },
                 [&](const Wheel& w) { out.member("dx", w.dx).member("dy", w.dy); },
                 [&](const Key& k) { out.member("code", k.code).member("down", k.down); },
                 [&](const Text& t) { out.member("utf8", t.utf8); },
             },
             event);
  out.end_object();
  // Only text that is not UTF-8 has no JSON form; the reader never yields such.
  (void)out.finish();
  return text;
}

}  // namespace zelk::host
