/*
 * Tests UUID text forms, the strict and lenient parsers, and the version 7 generator. Injected
 * clocks and random sources make the generator's output exact. The tests also check the
 * process-wide v7 function across threads and the random v4 ids. Helpers read the timestamp and
 * variant straight from the bytes, rather than through the generator's own code.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tovana::base {
namespace {

// The same 42-bit counter limit the generator uses, needed to force an overflow.
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << 42) - 1;

// The first six bytes are the timestamp, big-endian: 48 bits of milliseconds.
std::uint64_t timestamp_of(const Uuid& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i)
    ms = ms << 8 | id.bytes[i];
  return ms;
}

// The RFC variant sets the two top bits of byte 8 to binary 10.
bool has_rfc_variant(const Uuid& id) {
  return (id.bytes[8] & 0xC0) == 0x80;
}

TEST(Uuid, TextFormAndParsing) {
  Uuid id;
  for (int i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  // Bytes 1 to 16 give hex 01 to 10, split 8-4-4-4-12.
  EXPECT_EQ(id.to_string(), "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(Uuid::parse("01020304-0506-0708-090a-0b0c0d0e0f10"), id);
  EXPECT_EQ(Uuid::parse("01020304-0506-0708-090A-0B0C0D0E0F10"), id);

  // parse takes only the 36-character hyphenated form. The list covers one digit short, one too
  // many, no hyphens, a wrong separator, a shifted hyphen, a non-hex digit, and braces.
  const char* refused[] = {
      "",
      "01020304-0506-0708-090a-0b0c0d0e0f1",
      "01020304-0506-0708-090a-0b0c0d0e0f100",
      "0102030405060708090a0b0c0d0e0f10",
      "01020304-0506-0708-090a+0b0c0d0e0f10",
      "0102030-40506-0708-090a-0b0c0d0e0f10",
      "01020304-0506-0708-090a-0b0c0d0e0g10",
      "{1020304-0506-0708-090a-0b0c0d0e0f1}",
  };
  for (const char* text : refused)
    EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
}

TEST(Uuid, EveryTextFormAndWhyATextIsNone) {
  Uuid id;
  for (int i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  // parse_any takes the same id as hyphenated, plain 32 digits in upper case, braced, and behind
  // urn:uuid:.
  for (const char* text : {"01020304-0506-0708-090a-0b0c0d0e0f10",
                           "0102030405060708090A0B0C0D0E0F10",
                           "{01020304-0506-0708-090a-0b0c0d0e0f10}",
                           "urn:uuid:01020304-0506-0708-090a-0b0c0d0e0f10"})
    EXPECT_EQ(Uuid::parse_any(text), id) << text;

  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {"{01020304-0506-0708-090a-0b0c0d0e0f10", "invalid braced format"},
      {"{", "invalid braced format"},
      {"0102", "invalid length: expected 32 digits or 36 characters, found 4"},
      {"01020304-0506-0708-090a+0b0c0d0e0f10",
       "invalid group format: expected a hyphen at 8, 13, 18 and 23, found `+` at 24"},
      {"0102030405060708090a0b0c0d0e0g10",
       "invalid character: expected a hexadecimal digit, found `g`"},
  };
  for (const auto& c : refused) {
    const auto parsed = Uuid::parse_any(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // The error text is compared exactly. The reported position is one past the zero-based index,
    // so index 23 shows as 24.
    EXPECT_EQ(parsed.error(), c.why) << c.text;
  }
}

TEST(Uuid, V7LayoutPlacesTimestampVersionCounterAndVariant) {
  const std::uint64_t now = 0x0123'4567'89AB;
  // The fixed clock and all-0xFF random bytes make every bit of the id predictable.
  UuidV7Generator gen([&] { return now; },
                      [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });

  // A fresh counter takes 41 random bits, so its top bit is clear.
  Uuid first = gen.next();
  // Counter 0x1FFFFFFFFFF gives high bits 0x7FF, so byte 6 is 0x70|0x7 = 0x77 and byte 7 is 0xFF.
  // The low 30 bits are all ones, so byte 8 is 0x80|0x3F = 0xBF.
  EXPECT_EQ(first.to_string(), "01234567-89ab-77ff-bfff-ffffffffffff");

  gen.set_state_for_testing(now, 0x2AB'3CDE'F011);
  Uuid id = gen.next();
  // next bumps the counter to 0x2AB3CDEF012. Shifting right by 30 gives 0xAAC, so the version
  // group is 7aac. The low 30 bits, 0x3CDEF012, put 0x80|0x3C = 0xBC in byte 8, then de, f0, 12.
  EXPECT_EQ(id.to_string(), "01234567-89ab-7aac-bcde-f012ffffffff");
  EXPECT_EQ(id.version(), 7);
  EXPECT_TRUE(has_rfc_variant(id));
}

TEST(Uuid, V7StrictlyIncreasesWithinAMillisecondAndWhenTheClockGoesBack) {
  const std::uint64_t start = 1'700'000'000'000;
  std::uint64_t now = start;
  UuidV7Generator gen([&] { return now; });

  std::vector<Uuid> ids;
  for (int i = 0; i < 100'000; ++i)
    ids.push_back(gen.next());
  // A clock five seconds behind keeps the last timestamp and only advances the counter.
  now = start - 5'000;
  for (int i = 0; i < 1'000; ++i)
    ids.push_back(gen.next());
  now = start + 1;
  // start + 1 is past the kept timestamp. Counter overflow cannot have moved it there, since at
  // most 101,000 increments start from below 2^41.
  ids.push_back(gen.next());

  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i].version(), 7) << i;
    ASSERT_TRUE(has_rfc_variant(ids[i])) << i;
    // Every id but the last keeps the start timestamp; only the last one has start + 1.
    ASSERT_EQ(timestamp_of(ids[i]), i + 1 < ids.size() ? start : start + 1) << i;
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
  }
}

TEST(Uuid, V7CounterOverflowMovesTheTimestampOn) {
  const std::uint64_t start = 1'700'000'000'000;
  std::uint64_t now = start;
  UuidV7Generator gen([&] { return now; });
  // One step before overflow, so the second next() hits kCounterMax.
  gen.set_state_for_testing(start, kCounterMax - 1);

  Uuid last_in_ms = gen.next();
  EXPECT_EQ(timestamp_of(last_in_ms), start);
  // A counter of kCounterMax sets every counter bit, so the version and variant groups read 7fff
  // and bfff.
  EXPECT_EQ(last_in_ms.to_string().substr(14, 9), "7fff-bfff");

  // The counter is full, so the timestamp moves to start + 1 and the counter is drawn afresh.
  Uuid overflowed = gen.next();
  EXPECT_EQ(timestamp_of(overflowed), start + 1);
  EXPECT_LT(last_in_ms, overflowed);

  // The clock catching up with the advanced timestamp is not a later millisecond.
  now = start + 1;
  // now equals the kept timestamp but is not past it, so the counter is only incremented.
  Uuid caught_up = gen.next();
  EXPECT_EQ(timestamp_of(caught_up), start + 1);
  EXPECT_LT(overflowed, caught_up);
}

// uuid_v7 shares one generator and one lock across threads. Each thread sees its own ids
// increasing, and sorting all of them finds no duplicate.
TEST(Uuid, ProcessWideV7IsUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5'000;
  std::vector<std::vector<Uuid>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i)
        ids.push_back(uuid_v7());
    });
  }
  for (auto& t : threads)
    t.join();

  std::vector<Uuid> all;
  for (const auto& ids : per_thread) {
    // Calls within one thread are ordered, so that thread's ids must already be in byte order.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Version 4 needs nibble 4 in byte 6 and the RFC variant in byte 8. A duplicate among 1,000 random
// ids would point to a broken entropy source.
TEST(Uuid, V4HasVersionAndVariantBits) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 1'000; ++i) {
    Uuid id = uuid_v4();
    ASSERT_EQ(id.version(), 4);
    ASSERT_TRUE(has_rfc_variant(id));
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace tovana::base
