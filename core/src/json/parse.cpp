#include "json/parse.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"

namespace zelk::json {
namespace {

// Where nlohmann's lexer stands in the text, published by the iterator it
// reads through, so that every SAX event knows where in the text it is.
struct ReadMark {
  const char* next;     // one past the last byte read
  bool at_end = false;  // the lexer has asked past the last byte
};

class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, ReadMark* mark) : at_(at), mark_(mark) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    mark_->next = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // The lexer compares with the end before every byte it reads; equality is
  // its end of input.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    const bool equal = a.at_ == b.at_;
    if (equal) a.mark_->at_end = true;
    return equal;
  }

 private:
  const char* at_;
  ReadMark* mark_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds our tree from nlohmann's SAX events. Lives for one `parse` call.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, std::size_t max_depth)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        mark_{text.data()},
        scanned_(text.data()),
        line_start_(text.data()),
        max_depth_(max_depth) {}

  ReadMark* read_mark() { return &mark_; }

  bool null() { return add(Value::null(), mark_.next); }
  bool boolean(bool b) { return add(Value::boolean(b), mark_.next); }
  bool number_integer(number_integer_t n) {
    // Only negative integers come here; "-0" is a zero with a sign, which no
    // unsigned reader may take, so it stays a float.
    if (n == 0) return add(Value::floating(-0.0), number_end());
    return add(Value::integer(n), number_end());
  }
  bool number_unsigned(number_unsigned_t n) { return add(Value::integer(n), number_end()); }
  bool number_float(number_float_t d, const string_t&) {
    const char* at = number_end();
    if (!std::isfinite(d)) return fail(ErrorKind::Syntax, "number out of range", at);
    return add(Value::floating(d), at);
  }
  bool string(string_t& s) {
    Value v = Value::string(std::move(s));
    // The lexer reuses this buffer; do not leave a short text behind in it.
    zelk::wipe(s.data(), s.capacity());
    return add(std::move(v), mark_.next);
  }
  bool binary(binary_t&) { return fail(ErrorKind::Syntax, "binary values are not JSON", mark_.next); }

  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    top.key = std::move(k);
    top.key_position = position(mark_.next);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t byte, const std::string& last_token,
                   const nlohmann::detail::exception& e) {
    const auto size = static_cast<std::size_t>(end_ - begin_);
    const char* at = begin_ + (byte < size ? byte : size);
    fail(ErrorKind::Syntax, syntax_message(e, last_token), at);
    return false;
  }

  // The parsed value once the whole text has been read.
  Result<Value, Error> finish(bool parsed) {
    if (!parsed || !root_) {
      if (error_) return std::unexpected(std::move(*error_));
      return std::unexpected(Error(ErrorKind::Syntax, "EOF while parsing a value"));
    }
    for (const char* p = root_end_; p < end_; ++p) {
      if (!is_blank(*p)) {
        return std::unexpected(Error(ErrorKind::Trailing, "trailing characters", position(p + 1)));
      }
    }
    return std::move(*root_);
  }

 private:
  struct Frame {
    bool is_object;
    Array items;
    Object members;
    std::string key;
    Position key_position;
  };

  bool open(bool is_object) {
    if (stack_.size() >= max_depth_) {
      return fail(ErrorKind::RecursionLimit, "recursion limit exceeded", mark_.next);
    }
    stack_.push_back(Frame{is_object, {}, {}, {}, {}});
    return true;
  }

  bool close() {
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    Value v = top.is_object ? Value::object(std::move(top.members)) : Value::array(std::move(top.items));
    return add(std::move(v), mark_.next);
  }

  bool add(Value v, const char* end) {
    v = std::move(v).with_position(position(end));
    if (stack_.empty()) {
      root_ = std::move(v);
      root_end_ = end;
    } else if (Frame& top = stack_.back(); top.is_object) {
      top.members.push_back(Member{std::move(top.key), std::move(v), top.key_position});
      top.key.clear();
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  // A number is only known to have ended once the lexer has read the byte
  // after it, unless the text ended there.
  const char* number_end() const { return mark_.at_end ? mark_.next : mark_.next - 1; }

  bool fail(ErrorKind kind, std::string message, const char* at) {
    if (!error_) error_ = Error(kind, std::move(message), position(at));
    return false;
  }

  // Line and column of the byte just before `end`, as serde_json counts them.
  Position position(const char* end) {
    if (end < scanned_) {
      scanned_ = begin_;
      line_ = 1;
      line_start_ = begin_;
    }
    while (scanned_ < end) {
      const void* nl = std::memchr(scanned_, '\n', static_cast<std::size_t>(end - scanned_));
      if (!nl) {
        scanned_ = end;
        break;
      }
      ++line_;
      scanned_ = static_cast<const char*>(nl) + 1;
      line_start_ = scanned_;
    }
    return Position{line_, static_cast<std::uint32_t>(end - line_start_)};
  }

  // nlohmann's text without its own prefix and position, and without the
  // raw token it quotes, which may hold bytes that are not UTF-8.
  static std::string syntax_message(const nlohmann::detail::exception& e,
                                    const std::string& last_token) {
    // A float beyond the range of a double.
    if (e.id == 406) return "number out of range";
    std::string message(e.what());
    if (const auto at = message.find("parse error"); at != std::string::npos) {
      if (const auto colon = message.find(": ", at); colon != std::string::npos) {
        message.erase(0, colon + 2);
      }
    }
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = message.find(quoted); at != std::string::npos) {
      message.erase(at, quoted.size());
    }
    return message;
  }

  const char* begin_;
  const char* end_;
  ReadMark mark_;
  const char* scanned_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  const char* root_end_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace

Result<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  // nlohmann skips a byte-order mark; a strict reader must not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error(ErrorKind::Syntax, "expected value", Position{1, 1}));
  }
  TreeBuilder builder(text, options.max_depth);
  const TrackingIterator first(text.data(), builder.read_mark());
  const TrackingIterator last(text.data() + text.size(), builder.read_mark());
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/false, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; anything thrown is a fault
    // of its own and must not escape this layer.
    return std::unexpected(Error(ErrorKind::Syntax, e.what()));
  }
  return builder.finish(parsed);
}

}  // namespace zelk::json
