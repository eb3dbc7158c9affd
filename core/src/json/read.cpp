/*
 * Implements the strict readers. Scalar reads check the exact JSON type, and ObjectReader claims
 * members by name and keeps only the earliest fault by document order. The variant readers turn an
 * externally or internally tagged name into its index in the caller's list. Members are held as
 * pointers into the parsed tree, so the tree must outlive every Fields, ObjectReader and Variant
 * built from it.
 */
#include "json/read.hpp"

namespace zelk::json {

Result<bool, Error> read_bool(const Value& v, std::string_view expected) {
  if (const auto b = v.as_bool()) return *b;
  return std::unexpected(Error::invalid_type(v, expected));
}

Result<std::string, Error> read_string(const Value& v, std::string_view expected) {
  if (const auto* s = v.as_string()) return *s;
  return std::unexpected(Error::invalid_type(v, expected));
}

Result<SecretBuffer, Error> read_secret(const Value& v, std::string_view expected) {
  if (const auto* s = v.as_string()) return SecretBuffer(std::string_view(*s));
  return std::unexpected(Error::invalid_type(v, expected));
}

Result<std::size_t, Error> match_name(std::string_view name, std::span<const std::string_view> names,
                                      Position at) {
  // A linear scan where the first equal name wins; the index returned is the caller's variant
  // number.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(Error::unknown_variant(name, names, at));
}

Fields Fields::of(const Value& object) {
  std::vector<const Member*> members;
  if (const auto* all = object.as_object()) {
    members.reserve(all->size());
    for (const Member& m : *all) members.push_back(&m);
  }
  return Fields(std::move(members), object.position());
}

// A non-object records its type error at order 0, ahead of any other fault, and leaves members_
// empty so later calls find nothing. Clearing is_object_ also stops `required` and `flatten` from
// adding faults of their own.
ObjectReader::ObjectReader(const Value& value, std::string_view expected) : end_(value.position()) {
  if (value.as_object()) {
    Fields all = Fields::of(value);
    members_.assign(all.members().begin(), all.members().end());
    claimed_.assign(members_.size(), false);
  } else {
    is_object_ = false;
    record(0, Error::invalid_type(value, expected));
  }
}

namespace {
const Value kNull;
}  // namespace

// With no payload the delegated constructor sees null and records an invalid-type error at order
// 0. The body then overwrites error_, so `finish` reports the bare-name text instead.
ObjectReader::ObjectReader(const Variant& variant, std::string_view expected)
    : ObjectReader(variant.payload ? *variant.payload : kNull, expected) {
  if (!variant.payload) {
    error_ = Error::invalid_type("unit variant", "struct variant", variant.at);
  }
}

ObjectReader::ObjectReader(Fields fields)
    : members_(fields.members().begin(), fields.members().end()),
      claimed_(members_.size(), false),
      end_(fields.end()) {}

// Marks every member with this key as taken, so `rest` skips all its copies. The first copy is
// returned, and only the second is recorded as a duplicate, at its own index. For keys a, b, a,
// asking for "a" returns index 0 and records the duplicate at order 2.
const Member* ObjectReader::claim(std::string_view key, std::size_t& index) {
  const Member* found = nullptr;
  bool repeated = false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->key != key) continue;
    claimed_[i] = true;
    if (!found) {
      found = members_[i];
      index = i;
    } else if (!repeated) {
      repeated = true;
      record(i, Error::duplicate_field(key, members_[i]->key_position));
    }
  }
  return found;
}

// Order is a member's index for member faults, and members_.size() plus a counter for later
// faults, so the smallest order is the earliest in document order. On a tie the fault recorded
// first stays.
void ObjectReader::record(std::size_t order, Error error) {
  if (!error_ || order < error_order_) {
    error_ = std::move(error);
    error_order_ = order;
  }
}

Fields ObjectReader::rest() const {
  std::vector<const Member*> left;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!claimed_[i]) left.push_back(members_[i]);
  }
  return Fields(std::move(left), end_);
}

Result<void, Error> ObjectReader::finish() {
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

Result<void, Error> Variant::unit() const {
  if (!payload || payload->is_null()) return {};
  return std::unexpected(Error::invalid_type(*payload, "unit"));
}

Result<Variant, Error> read_variant(const Value& v, std::span<const std::string_view> names,
                                    std::string_view expected) {
  if (const auto* name = v.as_string()) {
    auto index = match_name(*name, names, v.position());
    if (!index) return std::unexpected(std::move(index.error()));
    return Variant{*index, nullptr, v.position()};
  }
  if (const auto* members = v.as_object()) {
    // An empty object names no variant. A second member is reported at its key, but only after the
    // first member's name has matched.
    if (members->empty()) {
      return std::unexpected(Error::invalid_value("map", "map with a single key", v.position()));
    }
    const Member& first = members->front();
    auto index = match_name(first.key, names, first.key_position);
    if (!index) return std::unexpected(std::move(index.error()));
    if (members->size() > 1) {
      return std::unexpected(
          Error::invalid_value("map", "map with a single key", (*members)[1].key_position));
    }
    // The payload points into the tree, which is why the rvalue overload is deleted.
    return Variant{*index, &first.value, first.key_position};
  }
  return std::unexpected(Error::invalid_type(v, expected));
}

Result<Tagged, Error> read_tagged(const Value& v, std::string_view tag,
                                  std::span<const std::string_view> names, std::string_view expected) {
  if (!v.as_object()) return std::unexpected(Error::invalid_type(v, expected));
  return read_tagged(Fields::of(v), tag, names);
}

Result<Tagged, Error> read_tagged(const Fields& fields, std::string_view tag,
                                  std::span<const std::string_view> names) {
  std::optional<std::size_t> index;
  std::vector<const Member*> others;
  others.reserve(fields.size());
  // Walks the members once, keeping the non-tag ones in document order for the variant's reader. A
  // second tag or a bad tag value returns at once.
  for (const Member* m : fields.members()) {
    if (m->key != tag) {
      others.push_back(m);
      continue;
    }
    // The tag is judged where it stands, before any other member is read.
    if (index) return std::unexpected(Error::duplicate_field(tag, m->key_position));
    const auto* name = m->value.as_string();
    if (!name) return std::unexpected(Error::invalid_type(m->value, "variant identifier"));
    auto found = match_name(*name, names, m->value.position());
    if (!found) return std::unexpected(std::move(found.error()));
    index = *found;
  }
  if (!index) return std::unexpected(Error::missing_field(tag, fields.end()));
  return Tagged{*index, Fields(std::move(others), fields.end())};
}

}  // namespace zelk::json
