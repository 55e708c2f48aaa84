/*
 * Exercises TRY on three kinds of value: an int, void, and a move-only pointer. Each case runs
 * once on a success and once on a failure. The error type of the called function differs from the
 * caller's, and the conversion is implicit, so it tests that TRY converts the error on return. A
 * global counter shows the argument is evaluated exactly once.
 */
#include "base/try.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tovana::base {
namespace {

// A wider error of a caller's module, built implicitly from the codec error it wraps.
struct WideError {
  // This implicit conversion is what lets TRY return a CodecError from a function whose error type
  // is WideError.
  WideError(CodecError e) : codec(std::move(e)) {}  // NOLINT: implicit on purpose
  CodecError codec;
};

// Counts calls to counted, so a double evaluation inside TRY would show up as an extra call.
int g_calls = 0;

expected<int, CodecError> counted(bool ok) {
  ++g_calls;
  if (!ok) return make_unexpected(CodecError::invalid_bool());
  return 41;
}

expected<int, WideError> plus_one(bool ok) {
  int v = TRY(counted(ok));
  return v + 1;
}

expected<void, CodecError> check(bool ok) {
  if (!ok) return make_unexpected(CodecError::integer_overflow());
  return {};
}

expected<std::string, WideError> after_check(bool ok) {
  // With expected<void, E>, TRY yields nothing and only returns early on failure.
  TRY(check(ok));
  return "checked";
}

expected<int, CodecError> unbox(bool ok) {
  auto make = [ok]() -> expected<std::unique_ptr<int>, CodecError> {
    if (!ok) return make_unexpected(CodecError::end_of_input());
    return std::make_unique<int>(7);
  };
  // TRY moves the value out, so a move-only unique_ptr can be taken from the result.
  std::unique_ptr<int> box = TRY(make());
  return *box;
}

TEST(Try, YieldsTheValueOrReturnsTheErrorEvaluatingOnce) {
  g_calls = 0;
  EXPECT_EQ(plus_one(true).value(), 42);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(plus_one(false).error().codec.kind(), CodecError::Kind::InvalidBool);
  EXPECT_EQ(g_calls, 2);

  EXPECT_EQ(after_check(true).value(), "checked");
  EXPECT_EQ(after_check(false).error().codec.kind(), CodecError::Kind::IntegerOverflow);

  EXPECT_EQ(unbox(true).value(), 7);
  // end_of_input carries Kind::Io, which is what this check expects.
  EXPECT_EQ(unbox(false).error().kind(), CodecError::Kind::Io);
}

}  // namespace
}  // namespace tovana::base
