/*
 * Reads and writes the safety record as JSON and turns its cool-down end into a note in minutes.
 * parse_safety accepts either a two-element array or an object, each value passing through
 * read_member. load_safety falls back to the empty record on any trouble, while store_safety
 * reports its failures. unix_ms and cool_down_note work in Unix milliseconds, and the note rounds
 * the time left up to whole minutes.
 */
#include "desktop/safety.hpp"

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "system/plain_file.hpp"

namespace zelk::desktop {
namespace {

// The order matches the slots in parse_safety: index 0 is acknowledgedMs, index 1 coolDownUntilMs.
constexpr std::string_view kMembers[] = {"acknowledgedMs", "coolDownUntilMs"};

// A member's value: an integer that is not negative, or null.
std::optional<std::optional<std::uint64_t>> read_member(const json::Value& value) {
  // The outer optional says the value is valid and the inner one holds it, empty for null;
  // anything as_unsigned rejects is invalid.
  if (value.is_null()) return std::optional<std::uint64_t>{};
  if (auto n = value.as_unsigned()) return std::optional<std::uint64_t>{*n};
  return std::nullopt;
}

}  // namespace

std::optional<SafetyRecord> parse_safety(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  SafetyRecord record;
  // slots[i] pairs with kMembers[i] and with position i of the array form.
  std::optional<std::uint64_t>* slots[] = {&record.acknowledged_ms, &record.cool_down_until_ms};
  if (const auto* items = parsed->as_array()) {
    if (items->size() != 2) return std::nullopt;
    for (std::size_t i = 0; i < 2; ++i) {
      auto member = read_member((*items)[i]);
      if (!member) return std::nullopt;
      *slots[i] = *member;
    }
    return record;
  }
  const auto* members = parsed->as_object();
  if (!members) return std::nullopt;
  // Only known keys enter seen, so two acknowledgedMs members make the text invalid while repeated
  // unknown keys do not.
  std::set<std::string_view> seen;
  for (const auto& member : *members) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (member.key != kMembers[i]) continue;
      if (!seen.insert(kMembers[i]).second) return std::nullopt;
      auto value = read_member(member.value);
      if (!value) return std::nullopt;
      *slots[i] = *value;
    }
  }
  // Members missing from the object stay empty, so {} parses as the empty record.
  return record;
}

std::string safety_text(const SafetyRecord& record) {
  const auto number = [](const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("{}", *v) : std::string("null");
  };
  // Doubled braces are literal braces for fmt; a record holding only acknowledged_ms = 5 prints 5
  // for acknowledgedMs and null for coolDownUntilMs.
  return fmt::format("{{\n  \"acknowledgedMs\": {},\n  \"coolDownUntilMs\": {}\n}}", number(record.acknowledged_ms),
                     number(record.cool_down_until_ms));
}

SafetyRecord load_safety(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing path or a folder reads as the empty record; the error_code overload keeps the check
  // from throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_safety(text).value_or(SafetyRecord{});
}

Result<void> store_safety(const std::filesystem::path& path, const SafetyRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context(path.parent_path().string()));
  auto file = system::plain_file::create_or_truncate(path);
  if (!file) return fail(Error(file.error()).context(path.string()));
  if (auto written = file->write_all(safety_text(record)); !written) {
    return fail(Error(written.error()).context(path.string()));
  }
  return {};
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Clamped at 0, so a time before 1970 never wraps around to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> cool_down_note(const SafetyRecord& record, std::uint64_t now_ms, bool before_epoch) {
  if (!record.cool_down_until_ms) return std::nullopt;
  const std::uint64_t until = *record.cool_down_until_ms;
  // before_epoch counts the whole of until as remaining, the same as taking now as 0.
  const std::uint64_t remaining = before_epoch ? until : (until > now_ms ? until - now_ms : 0);
  // With until 700000 and now 100500, 599500 ms remain, which gives 600 s and then 10 min; a
  // single remaining millisecond still rounds up to 1 s and so to 1 min.
  const std::uint64_t seconds = (remaining + 999) / 1000;
  if (seconds == 0) return std::nullopt;
  const std::uint64_t minutes = (seconds + 59) / 60;
  return fmt::format("unattended access can be switched on in {} min", minutes);
}

}  // namespace zelk::desktop
