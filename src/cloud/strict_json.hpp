#pragma once
// Internal: the strict reader behind the wire records. The answer text is parsed once by the
// SAX interface into a flat list of tokens (no generic JSON value is built); records are then read
// from the tokens field by field, so duplicate keys, number kinds and null are all still visible.

#include "base/try.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::cloud::strict_json {

using Failure = std::string;
template <class T>
using Result = tl::expected<T, Failure>;

struct Token {
  enum class Kind : std::uint8_t {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    Key,
    String,
    Boolean,
    Null,
    Integer,   // negative integers
    Unsigned,  // integers from 0 up
    Float,     // numbers with a fraction or an exponent
  };
  Kind kind = Kind::Null;
  std::string text;  // keys and strings; the raw text of a float
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
};

// How deep arrays and objects may nest in an answer; none of the service's records comes close.
inline constexpr std::size_t kMaxDepth = 64;

// Parses one JSON value with nothing but white space after it, nesting at most kMaxDepth deep.
Result<std::vector<Token>> tokenize(std::string_view text);

class Cursor {
 public:
  explicit Cursor(std::span<const Token> tokens) : tokens_(tokens) {}

  bool at_end() const { return pos_ >= tokens_.size(); }
  const Token& peek() const { return tokens_[pos_]; }
  const Token& take() { return tokens_[pos_++]; }
  // Steps over one whole value, whatever its type.
  void skip_value();
  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

 private:
  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
};

// What a token is, in the words of the reading errors: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "map", "sequence".
std::string describe(const Token& token);
Failure invalid_type(const Token& token, std::string_view expected);

Result<std::string> text(Cursor& c);
Result<double> number(Cursor& c);
Result<std::uint64_t> unsigned_integer(Cursor& c);
Result<bool> boolean(Cursor& c);

// An optional value: null (or, by the record's rule, a missing key) is none.
template <class F>
auto optional(Cursor& c, F read) -> Result<std::optional<typename decltype(read(c))::value_type>> {
  using T = typename decltype(read(c))::value_type;
  if (c.peek().kind == Token::Kind::Null) {
    c.take();
    return std::optional<T>();
  }
  T value = TRY(read(c));
  return std::optional<T>(std::move(value));
}

// A list; the first bad element fails the whole list.
template <class F>
auto list(Cursor& c, F read) -> Result<std::vector<typename decltype(read(c))::value_type>> {
  using T = typename decltype(read(c))::value_type;
  if (c.peek().kind != Token::Kind::ArrayBegin)
    return tl::make_unexpected(invalid_type(c.peek(), "a sequence"));
  c.take();
  std::vector<T> out;
  while (c.peek().kind != Token::Kind::ArrayEnd) {
    T value = TRY(read(c));
    out.push_back(std::move(value));
  }
  c.take();
  return out;
}

struct Field {
  std::string_view key;
  bool required;
  // Reads the value at the cursor into the record.
  std::function<Result<void>(Cursor&)> read;
  // Kept aside while the object is read and taken only after the record's own required fields
  // were checked (the ticket keys that stand beside a record's own).
  bool deferred = false;
};

// Reads an object into the given fields; `expected` is the record's form for type errors
// ("struct Me").
Result<void> object(Cursor& c, std::string_view expected, std::span<Field> fields);

// Reads a whole text with `read`, which must consume exactly one value.
template <class T, class F>
Result<T> whole(std::string_view text, F read) {
  auto tokens = TRY(tokenize(text));
  Cursor c(tokens);
  return read(c);
}

}  // namespace tovana::cloud::strict_json
