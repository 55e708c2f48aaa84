/*
 * Flattens a JSON text into a vector of tokens with nlohmann's SAX parser, in strict mode so that
 * text after the value fails. The readers then take typed values from a Cursor over those tokens.
 * object() matches an object's keys against a table of fields. It skips unknown keys and reads
 * ordinary fields in place. Deferred fields are only located, then read after the whole object has
 * been walked, from their saved positions. Every failure is a readable message.
 */
#include "cloud/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovana::cloud::strict_json {

namespace {

// Only the kind is set; the value members keep their defaults.
Token make(Token::Kind kind) {
  Token t;
  t.kind = kind;
  return t;
}

class Collector {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  std::vector<Token> tokens;
  std::string failure;

  bool null() { return push(make(Token::Kind::Null)); }
  bool boolean(bool v) {
    Token t = make(Token::Kind::Boolean);
    t.boolean = v;
    return push(std::move(t));
  }
  bool number_integer(number_integer_t v) {
    Token t = make(Token::Kind::Integer);
    t.integer = v;
    return push(std::move(t));
  }
  bool number_unsigned(number_unsigned_t v) {
    Token t = make(Token::Kind::Unsigned);
    t.unsigned_integer = v;
    return push(std::move(t));
  }
  bool number_float(number_float_t v, const string_t& raw) {
    Token t = make(Token::Kind::Float);
    t.number = v;
    t.text = raw;
    return push(std::move(t));
  }
  bool string(string_t& v) {
    Token t = make(Token::Kind::String);
    t.text = std::move(v);
    return push(std::move(t));
  }
  // A binary value stops the parse; failure stays empty, so tokenize reports "malformed JSON".
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return enter() && push(make(Token::Kind::ObjectBegin)); }
  bool key(string_t& v) {
    Token t = make(Token::Kind::Key);
    t.text = std::move(v);
    return push(std::move(t));
  }
  bool end_object() {
    // Undoes the level counted by enter() when the object opened.
    --depth_;
    return push(make(Token::Kind::ObjectEnd));
  }
  bool start_array(std::size_t) { return enter() && push(make(Token::Kind::ArrayBegin)); }
  bool end_array() {
    --depth_;
    return push(make(Token::Kind::ArrayEnd));
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // The library says "...; expected end of input" when a value is followed by more text, and
    // "unexpected end of input; ..." when the text stops before the value is complete.
    if (what.find("; expected end of input") != std::string::npos) {
      // For example, "1 2" fails here rather than with the library's wording.
      failure = fmt::format("trailing characters at byte {}", position);
    } else {
      // Drop the library's "[json.exception.parse_error.101] " prefix.
      auto close = what.find("] ");
      failure = close == std::string::npos ? what : what.substr(close + 2);
    }
    return false;
  }

 private:
  // Stops the parse at the first level past the limit, before the tokens of a deep text pile up.
  bool enter() {
    // With a limit of N, the opening of the (N+1)th nested container fails, before any of its
    // contents are tokenized.
    if (++depth_ <= kMaxDepth) return true;
    failure = fmt::format("nesting deeper than {} levels", kMaxDepth);
    return false;
  }
  bool push(Token t) {
    tokens.push_back(std::move(t));
    return true;
  }
  std::size_t depth_ = 0;
};

Failure missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}
Failure duplicate(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text) {
  Collector collector;
  bool ok = nlohmann::json::sax_parse(text, &collector, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) {
    // An empty failure means a callback stopped the parse without a message, as binary does.
    return tl::make_unexpected(collector.failure.empty() ? Failure("malformed JSON")
                                                         : collector.failure);
  }
  return std::move(collector.tokens);
}

// Takes exactly one value. A scalar leaves depth at 0, so the loop ends after one take. For
// "[1,[2]]" the depth runs 1, 1, 2, 2, 1, 0 and stops after the outer ArrayEnd. Keys inside are
// taken as plain tokens.
void Cursor::skip_value() {
  std::size_t depth = 0;
  do {
    switch (take().kind) {
      case Token::Kind::ObjectBegin:
      case Token::Kind::ArrayBegin:
        ++depth;
        break;
      case Token::Kind::ObjectEnd:
      case Token::Kind::ArrayEnd:
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::Null:
      return "null";
    case Token::Kind::Boolean:
      return fmt::format("boolean `{}`", t.boolean);
    case Token::Kind::Integer:
      return fmt::format("integer `{}`", t.integer);
    case Token::Kind::Unsigned:
      return fmt::format("integer `{}`", t.unsigned_integer);
    case Token::Kind::Float:
      return fmt::format("floating point `{}`", t.text);
    case Token::Kind::String:
      return fmt::format("string \"{}\"", t.text);
    case Token::Kind::ObjectBegin:
      return "map";
    case Token::Kind::ArrayBegin:
      return "sequence";
    // Reached for ObjectEnd, ArrayEnd and Key.
    default:
      return "end of value";
  }
}

Failure invalid_type(const Token& token, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(token), expected);
}

Result<std::string> text(Cursor& c) {
  const Token& t = c.take();
  if (t.kind != Token::Kind::String) return tl::make_unexpected(invalid_type(t, "a string"));
  return t.text;
}

Result<double> number(Cursor& c) {
  const Token& t = c.take();
  switch (t.kind) {
    case Token::Kind::Float:
      return t.number;
    case Token::Kind::Integer:
      return static_cast<double>(t.integer);
    case Token::Kind::Unsigned:
      return static_cast<double>(t.unsigned_integer);
    default:
      return tl::make_unexpected(invalid_type(t, "f64"));
  }
}

Result<std::uint64_t> unsigned_integer(Cursor& c) {
  const Token& t = c.take();
  if (t.kind == Token::Kind::Unsigned) return t.unsigned_integer;
  // nlohmann reports non-negative integers as unsigned, so this kind means a negative number, for
  // example "invalid value: integer `-3`, expected u64".
  if (t.kind == Token::Kind::Integer) {
    return tl::make_unexpected(fmt::format("invalid value: integer `{}`, expected u64", t.integer));
  }
  return tl::make_unexpected(invalid_type(t, "u64"));
}

Result<bool> boolean(Cursor& c) {
  const Token& t = c.take();
  if (t.kind != Token::Kind::Boolean) return tl::make_unexpected(invalid_type(t, "a boolean"));
  return t.boolean;
}

Result<void> object(Cursor& c, std::string_view expected, std::span<Field> fields) {
  // Peeks first, so that the message describes the token without taking it.
  if (c.peek().kind != Token::Kind::ObjectBegin) {
    return tl::make_unexpected(invalid_type(c.peek(), expected));
  }
  c.take();
  // seen counts each field's occurrences; kept_at holds where a deferred field's first value
  // starts.
  std::vector<std::size_t> seen(fields.size(), 0);
  std::vector<std::size_t> kept_at(fields.size(), 0);
  while (c.peek().kind != Token::Kind::ObjectEnd) {
    // After the opening or a whole value, the next token is a key or the object's end.
    const std::string& key = c.take().text;
    std::size_t i = 0;
    // The first field with this key wins; a key no field names is skipped below.
    while (i < fields.size() && fields[i].key != key)
      ++i;
    if (i == fields.size()) {
      c.skip_value();
      continue;
    }
    // A deferred field's duplicates are counted here and reported only after the whole object is
    // walked.
    if (fields[i].deferred) {
      if (seen[i]++ == 0) kept_at[i] = c.position();
      c.skip_value();
      continue;
    }
    // A second occurrence fails at once, after the first was already read.
    if (seen[i]++ > 0) return tl::make_unexpected(duplicate(key));
    TRY(fields[i].read(c));
  }
  c.take();
  // The position just past ObjectEnd, where the cursor is left once deferred fields have moved it.
  const std::size_t after = c.position();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Missing ordinary fields are reported before any deferred field is read, so a deferred reader
    // runs only once every other field has been read.
    if (!fields[i].deferred && fields[i].required && seen[i] == 0) {
      return tl::make_unexpected(missing(fields[i].key));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].deferred) continue;
    if (seen[i] == 0) {
      if (fields[i].required) return tl::make_unexpected(missing(fields[i].key));
      continue;
    }
    if (seen[i] > 1) return tl::make_unexpected(duplicate(fields[i].key));
    // For example, with b deferred, {"b":1,"a":2} reads a first, then comes back here for b.
    c.seek(kept_at[i]);
    TRY(fields[i].read(c));
  }
  c.seek(after);
  return {};
}

}  // namespace tovana::cloud::strict_json
