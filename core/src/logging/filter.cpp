/*
 * Parses a comma-separated list of logging directives into a list sorted with the longest target
 * first. Each directive is a level word, a module path, or path=level. match takes the first
 * directive whose target is the record's target or one of its :: ancestors, and the empty target
 * matches everything. enabled then compares the record's level against that directive's threshold.
 * Input that is absent, not valid UTF-8 or not parsable falls back to an info-level default.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

#include "system/utf.hpp"

namespace zelk::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Only the left side is lowered, so this relies on the table's names being lowercase: "WARN"
  // matches "warn".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// The threshold a level word stands for; nothing for anything else.
std::optional<std::uint8_t> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, std::uint8_t> kWords[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", 5}};
  for (const auto& [name, threshold] : kWords) {
    if (equals_ignoring_case(word, name)) return threshold;
  }
  return std::nullopt;
}

// Module paths only: this also turns away span and field selectors
// ("target[span]{field}"), which this filter does not support.
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  const std::string_view rest = target.substr(directive.size());
  // Directive zelk::net matches zelk::net and zelk::net::tcp but not zelk::network, whose
  // remainder "work" does not start with ::.
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  std::vector<Directive> parsed;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
        const std::string_view target = trim(item.substr(0, eq));
        const auto threshold = parse_level(trim(item.substr(eq + 1)));
        if (!is_target(target) || !threshold) return std::nullopt;
        d = Directive{std::string(target), *threshold};
      } else if (const auto threshold = parse_level(item)) {
        d = Directive{std::string(), *threshold};
      } else if (is_target(item)) {
        // A bare path enables every level for that target, since 0 is the trace word's threshold.
        d = Directive{std::string(item), 0};
      } else {
        return std::nullopt;
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(parsed, [&](const Directive& old) { return old.target == d.target; });
      parsed.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    // An empty item, as in "info,,debug" or after a trailing comma, is skipped without error.
    directives.remove_prefix(comma + 1);
  }
  if (parsed.empty()) return std::nullopt;
  // Stable sort by descending target length. For "info,zelk::net=debug" the order becomes
  // zelk::net, then the empty global target, so the more specific directive is found first.
  std::stable_sort(parsed.begin(), parsed.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  Filter filter;
  filter.directives_ = std::move(parsed);
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.directives_.push_back(Directive{std::string(), static_cast<std::uint8_t>(Level::Info)});
  return filter;
}

Filter Filter::from_variable(std::optional<std::string_view> raw) {
  if (!raw || !system::utf::is_valid_utf8(*raw)) return info();
  if (auto parsed = parse(*raw)) return std::move(*parsed);
  return info();
}

const Filter::Directive* Filter::match(std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target_matches(d.target, target)) return &d;
  }
  return nullptr;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* d = match(target);
  // A target that no directive covers is disabled, which can only happen when no global directive
  // was given.
  return d != nullptr && static_cast<std::uint8_t>(level) >= d->threshold;
}

std::optional<Level> Filter::most_verbose() const {
  std::uint8_t lowest = kOff;
  for (const Directive& d : directives_) lowest = std::min(lowest, d.threshold);
  // Nothing is returned when no directive's threshold is below kOff.
  if (lowest == kOff) return std::nullopt;
  return static_cast<Level>(lowest);
}

}  // namespace zelk::log
