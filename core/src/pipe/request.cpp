/*
 * Reads and writes the request lines a desktop application sends to the engine. `parse_request`
 * parses one line with a depth limit and `read_request` splits it into a command or a query.
 * `read_command` and `read_query` match the variant name and switch on its index: unit, flag and
 * newtype variants are built on the spot, and struct variants are passed to `read_struct_command`
 * and `read_struct_query`. The writers mirror this. `write_command` and `write_query` visit the
 * variant and write a bare name for a unit variant, or else an object keyed by the name. The
 * backend `write_request` assembles a whole command line by hand around them, reserving capacity
 * for passwords and truncating the line when writing fails. Every switch index must match the
 * order of the alternatives in `Command` or `Query` and of `kCommandNames` or `kQueryNames`.
 */
#include "pipe/request.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace zelk::session {
namespace {

// Nesting allowed in one request line, the request's own object counted.
constexpr std::size_t kMaxDepth = 127;

// Builds the alternative at index `I` by position rather than by type. For example, `unit<Command,
// 6>` yields `ClearUnattended`, the seventh alternative of `Command`, and `unit<Query, 7>` yields
// `query::Settings`.
template <class Variant, std::size_t I>
Result<Variant, json::Error> unit(const json::Variant& v) {
  if (auto ok = v.unit(); !ok) return std::unexpected(std::move(ok.error()));
  return Variant(std::in_place_index<I>);
}

// The payload must be a JSON boolean; it becomes the `value` of the one-flag command `T`.
template <class T>
Result<Command, json::Error> flag(const json::Variant& v) {
  auto value = v.newtype([](const json::Value& x) { return json::read_bool(x); });
  if (!value) return std::unexpected(std::move(value.error()));
  return Command(std::in_place_type<T>, T{*value});
}

Result<Command, json::Error> read_struct_command(const json::Variant& v) {
  // Reached only for the struct variants, because `read_command` handles every other index. The
  // default case therefore takes only index 13, Chat.
  switch (v.index) {
    case 0: {
      json::ObjectReader r(v, "struct variant Command::Connect");
      command::Connect c;
      c.id = r.required<std::string>("id");
      c.fingerprint = r.required<std::string>("fingerprint");
      return widen<Command>(r.finish(std::move(c)));
    }
    case 1: {
      json::ObjectReader r(v, "struct variant Command::Decide");
      command::Decide c;
      c.accept = r.required<bool>("accept");
      // The "grants" member is read by `read_grants`, the same reader `read_command` uses for the
      // bare payload of Allow.
      c.grants = r.required("grants", read_grants);
      return widen<Command>(r.finish(c));
    }
    case 3: {
      json::ObjectReader r(v, "struct variant Command::Unlock");
      command::Unlock c;
      c.password = r.required<SecretBuffer>("password");
      return widen<Command>(r.finish(std::move(c)));
    }
    case 4: {
      // When a later member fails, `c` still holds the password read so far
      // and wipes it on the way out.
      json::ObjectReader r(v, "struct variant Command::SetUnattended");
      command::SetUnattended c;
      c.password = r.required<SecretBuffer>("password");
      // The key is spelled "ask_anyway" here and in `write_command`, so the reader and the writer
      // must change together.
      c.ask_anyway = r.required<bool>("ask_anyway");
      return widen<Command>(r.finish(std::move(c)));
    }
    case 7: {
      json::ObjectReader r(v, "struct variant Command::Answer");
      command::Answer c;
      c.sdp = r.required<std::string>("sdp");
      return widen<Command>(r.finish(std::move(c)));
    }
    case 12: {
      json::ObjectReader r(v, "struct variant Command::Push");
      command::Push c;
      c.paths = r.required("paths", read_path_list);
      return widen<Command>(r.finish(std::move(c)));
    }
    default: {
      json::ObjectReader r(v, "struct variant Command::Chat");
      command::Chat c;
      c.text = r.required<std::string>("text");
      return widen<Command>(r.finish(std::move(c)));
    }
  }
}

Result<Query, json::Error> read_struct_query(const json::Variant& v) {
  // Reached for indices 5, 6 and 8 only; `read_query` handles every unit query itself, so the
  // default case is Report.
  switch (v.index) {
    case 5: {
      json::ObjectReader r(v, "struct variant Query::ForgetPin");
      query::ForgetPin q;
      q.id = r.required<std::string>("id");
      return widen<Query>(r.finish(std::move(q)));
    }
    case 6: {
      json::ObjectReader r(v, "struct variant Query::Journal");
      query::Journal q;
      // The limit must be an unsigned 64-bit integer, and a failure names the expected type as
      // "usize".
      q.limit = r.required("limit", json::expecting<std::uint64_t>("usize"));
      return widen<Query>(r.finish(q));
    }
    default: {
      json::ObjectReader r(v, "struct variant Query::Report");
      query::Report q;
      q.id = r.required<std::string>("id");
      q.reason = r.required<std::string>("reason");
      return widen<Query>(r.finish(std::move(q)));
    }
  }
}

// Commands listed here are written as a bare name string. A command that is in none of these lists
// and has no branch of its own in `write_command` falls through to the branch that asserts
// `command::Call`, so the build fails.
template <class T>
constexpr bool is_unit_command =
    std::is_same_v<T, command::ClearUnattended> || std::is_same_v<T, command::End> ||
    std::is_same_v<T, command::Closed> || std::is_same_v<T, command::CallIce>;

// Flag commands are written as `{"Name":bool}`, using their single `value` member as the payload.
template <class T>
constexpr bool is_flag_command = std::is_same_v<T, command::AskAnyway> ||
                                 std::is_same_v<T, command::SetLockOnEnd> ||
                                 std::is_same_v<T, command::SetReportCrashes>;

// Query alternatives without data; `write_query` writes them as a bare name.
template <class T>
constexpr bool is_unit_query =
    std::is_same_v<T, query::Presence> || std::is_same_v<T, query::Snapshot> ||
    std::is_same_v<T, query::Unattended> || std::is_same_v<T, query::Identity> ||
    std::is_same_v<T, query::Pins> || std::is_same_v<T, query::Settings>;

}  // namespace

// The depth limit is applied by the parser itself, so an overly nested line fails before
// `read_request` runs.
Result<Request, json::Error> parse_request(std::string_view text) {
  auto tree = json::parse(text, json::ParseOptions{.max_depth = kMaxDepth});
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_request(*tree);
}

Result<Request, json::Error> read_request(const json::Value& value) {
  // The index picks the branch: 0 is Command, whose payload is the command itself, and 1 is Query,
  // a struct variant with an id and a query.
  static constexpr std::array<std::string_view, 2> kNames = {"Command", "Query"};
  auto variant = json::read_variant(value, kNames, "enum Request");
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (variant->index == 0) return widen<Request>(variant->newtype(read_command));
  json::ObjectReader r(*variant, "struct variant Request::Query");
  QueryRequest q;
  q.id = r.required<std::uint64_t>("id");
  q.query = r.required("query", read_query);
  return widen<Request>(r.finish(std::move(q)));
}

Result<Command, json::Error> read_command(const json::Value& value) {
  auto variant = json::read_variant(value, kCommandNames, "enum Command");
  if (!variant) return std::unexpected(std::move(variant.error()));
  const json::Variant& v = *variant;
  switch (v.index) {
    // Allow is a newtype: its payload is the grants value itself, whereas Decide nests its grants
    // under the member "grants".
    case 2: {
      auto grants = v.newtype(read_grants);
      if (!grants) return std::unexpected(std::move(grants.error()));
      return Command(command::Allow{*grants});
    }
    case 5: return flag<command::AskAnyway>(v);
    case 6: return unit<Command, 6>(v);
    case 8: return unit<Command, 8>(v);
    case 9: return unit<Command, 9>(v);
    case 10: return flag<command::SetLockOnEnd>(v);
    case 11: return flag<command::SetReportCrashes>(v);
    case 14: {
      // The payload of Call is read whole by `read_call` and moved into the command.
      auto call = v.newtype(read_call);
      if (!call) return std::unexpected(std::move(call.error()));
      return Command(command::Call{std::move(*call)});
    }
    case 15: return unit<Command, 15>(v);
    default: return read_struct_command(v);
  }
}

// Uses the same name table as `read_command`, so the indices agree with its switch.
Result<std::size_t, json::Error> match_command_name(std::string_view name, json::Position at) {
  return json::match_name(name, kCommandNames, at);
}

Result<Query, json::Error> read_query(const json::Value& value) {
  auto variant = json::read_variant(value, kQueryNames, "enum Query");
  if (!variant) return std::unexpected(std::move(variant.error()));
  const json::Variant& v = *variant;
  switch (v.index) {
    case 0: return unit<Query, 0>(v);
    case 1: return unit<Query, 1>(v);
    case 2: return unit<Query, 2>(v);
    case 3: return unit<Query, 3>(v);
    case 4: return unit<Query, 4>(v);
    case 7: return unit<Query, 7>(v);
    default: return read_struct_query(v);
  }
}

Result<std::size_t, json::Error> match_query_name(std::string_view name, json::Position at) {
  return json::match_name(name, kQueryNames, at);
}

Result<std::vector<std::string>, json::Error> read_path_list(const json::Value& value) {
  // Every element must be a string, and a failure names the expectation "path string".
  return json::list_of(json::expecting<std::string>("path string"))(value);
}

void write_command(const Command& command, json::Writer& out) {
  // The variant index selects the name, so `kCommandNames` must list the names in the order of
  // `Command`'s alternatives.
  const std::string_view name = kCommandNames[command.index()];
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (is_unit_command<T>) {
          out.value(name);
          return;
        } else {
          // A command with data becomes an object with one member, keyed by its name. For example,
          // Chat with the text "hi" is written as `{"Chat":{"text":"hi"}}`.
          out.begin_object().key(name);
          if constexpr (std::is_same_v<T, command::Connect>) {
            out.begin_object().member("id", c.id).member("fingerprint", c.fingerprint).end_object();
          } else if constexpr (std::is_same_v<T, command::Decide>) {
            out.begin_object().member("accept", c.accept);
            // The grants go into the same object as "accept", where `read_struct_command` requires
            // them as the member "grants".
            write_grants_entry(c.grants, out);
            out.end_object();
          } else if constexpr (std::is_same_v<T, command::Allow>) {
            // Allow's payload is written directly after its key, with no wrapping object, which
            // matches `read_command` reading it as a newtype.
            write_grants_fields(c.grants, out);
          } else if constexpr (std::is_same_v<T, command::Unlock>) {
            out.begin_object().member("password", c.password.view()).end_object();
          } else if constexpr (std::is_same_v<T, command::SetUnattended>) {
            out.begin_object()
                .member("password", c.password.view())
                .member("ask_anyway", c.ask_anyway)
                .end_object();
          } else if constexpr (is_flag_command<T>) {
            out.value(c.value);
          } else if constexpr (std::is_same_v<T, command::Answer>) {
            out.begin_object().member("sdp", c.sdp).end_object();
          } else if constexpr (std::is_same_v<T, command::Push>) {
            out.begin_object().member("paths", c.paths).end_object();
          } else if constexpr (std::is_same_v<T, command::Chat>) {
            out.begin_object().member("text", c.text).end_object();
          } else {
            // Only `command::Call` can reach this branch; any other type left unhandled stops the
            // build here.
            static_assert(std::is_same_v<T, command::Call>);
            out.begin_object();
            write_call_members(c.call, out);
            out.end_object();
          }
          // Closes the outer `{"Name":…}` object that was opened before the branches.
          out.end_object();
        }
      },
      command);
}

void write_query(const Query& query, json::Writer& out) {
  const std::string_view name = kQueryNames[query.index()];
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (is_unit_query<T>) {
          out.value(name);
          return;
        } else {
          // Both the object keyed by the name and the struct's own object are opened here, and
          // both are closed together after the members are written.
          out.begin_object().key(name).begin_object();
          if constexpr (std::is_same_v<T, query::ForgetPin>) {
            out.member("id", q.id);
          } else if constexpr (std::is_same_v<T, query::Journal>) {
            out.member("limit", q.limit);
          } else {
            static_assert(std::is_same_v<T, query::Report>);
            out.member("id", q.id).member("reason", q.reason);
          }
          out.end_object().end_object();
        }
      },
      query);
}

void write_request(const Request& request, json::Writer& out) {
  out.begin_object();
  // Command lines are written as `{"Command":…}`. Query lines are written as
  // `{"Query":{"id":…,"query":…}}`, with id written first.
  if (const auto* command = std::get_if<Command>(&request)) {
    out.key("Command");
    write_command(*command, out);
  } else {
    const auto& q = std::get<QueryRequest>(request);
    out.key("Query").begin_object().member("id", q.id).key("query");
    write_query(q.query, out);
    out.end_object();
  }
  out.end_object();
}

}  // namespace zelk::session

namespace zelk::backend {
namespace {

// A request's text without its texts: tags, member names, grants, numbers.
constexpr std::size_t kEnvelopeRoom = 128;
// The longest escape of one byte is \u00XX.
constexpr std::size_t kWorstEscape = 6;

// Returns the password's size for Unlock and SetUnattended and 0 for every other command. An empty
// password therefore reserves nothing either.
std::size_t password_size(const session::Command& command) {
  if (const auto* c = std::get_if<session::command::Unlock>(&command)) return c->password.size();
  if (const auto* c = std::get_if<session::command::SetUnattended>(&command)) {
    return c->password.size();
  }
  return 0;
}

// The value of a one-flag command, if this is one.
const bool* flag_of(const session::Command& command) {
  if (const auto* c = std::get_if<session::command::AskAnyway>(&command)) return &c->value;
  if (const auto* c = std::get_if<session::command::SetLockOnEnd>(&command)) return &c->value;
  if (const auto* c = std::get_if<session::command::SetReportCrashes>(&command)) return &c->value;
  return nullptr;
}

}  // namespace

// Writes through its own writer on `line`, after the `{"Command":` prefix that the caller has
// already appended.
void write_flag_command(std::string& line, std::string_view variant, bool value) {
  json::Writer out(line);
  out.begin_object().member(variant, value).end_object();
}

// Queries go straight through the session writer. Commands get a hand-written `{"Command":` prefix
// and closing brace around either the flag shortcut or `write_command`.
Result<void, json::Error> write_request(std::string& line, const session::Request& request) {
  const std::size_t start = line.size();
  const auto* command = std::get_if<session::Command>(&request);
  if (!command) {
    json::Writer out(line);
    session::write_request(request, out);
    return out.finish();
  }

  if (const std::size_t secret = password_size(*command); secret > 0) {
    // Grows the buffer once, before any password byte is written. For example, a 10-byte password
    // with `start` 0 reserves 0 + 128 + 6 × 10 = 188 bytes.
    line.reserve(start + kEnvelopeRoom + kWorstEscape * secret);
  }
  line += R"({"Command":)";
  if (const bool* flag = flag_of(*command)) {
    write_flag_command(line, session::kCommandNames[command->index()], *flag);
  } else {
    json::Writer out(line);
    session::write_command(*command, out);
    if (auto done = out.finish(); !done) {
      // Truncating to `start` removes the prefix and any partial output; the reserved capacity
      // stays with `line`.
      line.resize(start);
      return done;
    }
  }
  line += '}';
  return {};
}

}  // namespace zelk::backend
