/*
 * Tests the strict JSON readers and the request writer of cloud/types.hpp. Each test passes a JSON
 * text to read_record<T> and checks either the fields it filled or the exact error text, so the
 * wording of errors is fixed here too. The cases cover missing and duplicate keys, wrong types,
 * negative or fractional unsigned values, null where null is not allowed, unknown keys skipped at
 * any depth, and texts that are not one whole record. The last test fixes the key order and the
 * escaping of to_json(TranslateRequest).
 */
#include "cloud/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::cloud {
namespace {

// Asserts that reading fails and returns the error text. If the read succeeds it returns an empty
// string, so the EXPECT_EQ that compares the result also fails and shows a readable value.
template <class T>
std::string failure(std::string_view text) {
  auto r = read_record<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  // error() may only be called on a failed result; the ternary keeps a success from reaching it.
  return r ? std::string() : r.error();
}

TEST(RecordsTest, MeWithOnlyTheRequiredKeys) {
  // Only user, credits and latestVersion are given, which shows these are the keys Me requires.
  // baseOnlyCredits reads as 0, and concurrency and both version strings read as none.
  auto me = read_record<Me>(
      R"({"user":{"name":"Ana","email":"a@example.org"},"credits":12,"latestVersion":{}})");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->user.name, "Ana");
  EXPECT_EQ(me->user.email, "a@example.org");
  EXPECT_DOUBLE_EQ(me->credits, 12.0);
  EXPECT_DOUBLE_EQ(me->base_only_credits, 0.0);
  EXPECT_EQ(me->concurrency, std::nullopt);
  EXPECT_EQ(me->latest_version.macos, std::nullopt);
  EXPECT_EQ(me->latest_version.windows, std::nullopt);
}

TEST(RecordsTest, MeFieldRules) {
  const std::string user = R"("user":{"name":"A","email":"e"},"credits":1)";
  // Wraps the shared user and credits keys together with the rest of the keys into one object, so
  // each case differs only in the part under test.
  auto me = [&](std::string rest) { return "{" + user + "," + rest + "}"; };

  EXPECT_EQ(failure<Me>("{" + user + "}"), "missing field `latestVersion`");
  EXPECT_EQ(failure<Me>(me(R"("latestVersion":null)")),
            "invalid type: null, expected struct LatestVersion");
  // A negative integer is rejected as an invalid value, while 2.5 below is rejected as an invalid
  // type; the two cases give different texts.
  EXPECT_EQ(failure<Me>(me(R"("latestVersion":{},"concurrency":-1)")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(failure<Me>(me(R"("latestVersion":{},"concurrency":2.5)")),
            "invalid type: floating point `2.5`, expected u64");
  // baseOnlyCredits may be absent but may not be null. concurrency and windows, in the successful
  // read below, accept null as none.
  EXPECT_EQ(failure<Me>(me(R"("latestVersion":{},"baseOnlyCredits":null)")),
            "invalid type: null, expected f64");
  // credits already appears in the shared prefix, so giving it again in rest makes it a duplicate.
  EXPECT_EQ(failure<Me>(me(R"("latestVersion":{},"credits":2)")), "duplicate field `credits`");

  auto ok =
      read_record<Me>(me(R"("latestVersion":{"macos":"1.0.21","windows":null},"concurrency":null,)"
                         R"("baseOnlyCredits":3)"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->concurrency, std::nullopt);
  EXPECT_EQ(ok->latest_version.macos, "1.0.21");
  EXPECT_DOUBLE_EQ(ok->base_only_credits, 3.0);

  auto four = read_record<Me>(me(R"("latestVersion":{},"concurrency":4)"));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->concurrency, 4u);
}

TEST(RecordsTest, UnknownKeysAtAnyLevelAreSkipped) {
  // The unknown keys x, extra and y hold nested arrays and objects, and each is skipped whole
  // without disturbing the keys around it.
  auto models = read_record<Models>(
      R"({"x":{"deep":[1,{"a":null}]},"models":[{"id":"m","readPagePrice":2,"pagePrice":1,)"
      R"("linePrice":0.5,"base":true,"extra":[[]]}],"default":"m","y":[{"z":{}}]})");
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->models.size(), 1u);
  EXPECT_EQ(models->models[0].id, "m");
  EXPECT_DOUBLE_EQ(models->models[0].page_price, 1.0);  // an integer price reads as a number
  EXPECT_DOUBLE_EQ(models->models[0].line_price, 0.5);
  EXPECT_TRUE(models->models[0].base);
  EXPECT_EQ(models->default_model, "m");
}

TEST(RecordsTest, FoundPageDefaults) {
  // An absent status reads as "open", but an explicit null for status is a type error.
  auto page = read_record<FoundPage>(R"({"pageId":"p1"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, "open");
  EXPECT_EQ(page->price, std::nullopt);
  EXPECT_EQ(page->expires_at, std::nullopt);
  EXPECT_EQ(failure<FoundPage>(R"({"pageId":"p1","status":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(failure<FoundPage>(R"({"status":"over"})"), "missing field `pageId`");
}

TEST(RecordsTest, TicketKeysBesideTheRecordsOwn) {
  // ticket and url sit flat beside PageCharge's own keys, yet they are read into the nested
  // charge->ticket.
  auto charge = read_record<PageCharge>(
      R"({"ticket":"t","pageId":"p","credits":1,"charged":true,"url":"https://u/x"})");
  ASSERT_TRUE(charge) << charge.error();
  EXPECT_EQ(charge->ticket.ticket, "t");
  EXPECT_EQ(charge->ticket.url, "https://u/x");
  EXPECT_TRUE(charge->charged);

  EXPECT_EQ(failure<PageCharge>(R"({"ticket":"t","pageId":"p","credits":1,"charged":true})"),
            "missing field `url`");
  // Repeating ticket is caught as a duplicate even though the ticket keys are checked after the
  // record's own keys.
  EXPECT_EQ(failure<PageCharge>(
                R"({"ticket":"t","pageId":"p","credits":1,"charged":true,"url":"u","ticket":"t"})"),
            "duplicate field `ticket`");
  // The record's own keys are checked before the ticket's.
  EXPECT_EQ(failure<PageCharge>(R"({"credits":1,"charged":true})"), "missing field `pageId`");

  // CallTicket has only one key of its own, model, and it is optional.
  auto call = read_record<CallTicket>(R"({"ticket":"t","url":"u"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->model, std::nullopt);
  EXPECT_EQ(failure<CallTicket>(R"({"url":"u"})"), "missing field `ticket`");

  auto redraw = read_record<RedrawStarted>(R"({"id":"r1","credits":2,"ticket":"t","url":"u"})");
  ASSERT_TRUE(redraw);
  EXPECT_EQ(redraw->id, "r1");
}

TEST(RecordsTest, Polygons) {
  // Integer coordinates read as floats, and an empty polygon is a valid element. price reads as 0
  // and within reads as true when absent.
  auto p = read_record<Polygons>(
      R"({"bubbles":[[[10,20],[200,20],[200,90.5]]],"sfx":[[]],"glyphs":[]})");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->bubbles.size(), 1u);
  EXPECT_EQ(p->bubbles[0], (Polygon{{10, 20}, {200, 20}, {200, 90.5f}}));
  ASSERT_EQ(p->sfx.size(), 1u);
  EXPECT_TRUE(p->sfx[0].empty());
  EXPECT_DOUBLE_EQ(p->price, 0.0);
  EXPECT_TRUE(p->within);

  EXPECT_EQ(failure<Polygons>(R"({"bubbles":[],"sfx":[]})"), "missing field `glyphs`");
  // These three cases check only that reading fails, not the text: a point with one number, a
  // point with three numbers, and a null within.
  failure<Polygons>(R"({"bubbles":[[[1]]],"sfx":[],"glyphs":[]})");
  failure<Polygons>(R"({"bubbles":[[[1,2,3]]],"sfx":[],"glyphs":[]})");
  failure<Polygons>(R"({"bubbles":[],"sfx":[],"glyphs":[],"within":null})");
}

TEST(RecordsTest, SegmentsLinesAndDeviceCode) {
  auto read = read_record<read_call::Response>(
      R"({"segments":[{"id":1,"kind":"dialogue","source":"こんにちは"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->segments[0].source, "こんにちは");
  // A negative id nested inside a list element fails with the same text as it would at the top
  // level.
  EXPECT_EQ(failure<read_call::Response>(R"({"segments":[{"id":-1,"kind":"k","source":"s"}]})"),
            "invalid value: integer `-1`, expected u64");

  auto lines = read_record<TranslatedLines>(R"({"lines":[{"id":"a","translation":"Hi"}]})");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->lines[0].translation, "Hi");

  auto code = read_record<DeviceCode>(
      R"({"device_code":"d","user_code":"U","verification_uri_complete":"https://v",)"
      R"("expires_in":600,"interval":5})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->interval, 5u);
  EXPECT_EQ(failure<DeviceCode>(R"({"device_code":"d"})"), "missing field `user_code`");
}

TEST(RecordsTest, NotARecord) {
  // A value that is not an object fails as a type error that names the expected struct.
  EXPECT_EQ(failure<Status>("5"), "invalid type: integer `5`, expected struct Status");
  EXPECT_EQ(failure<Status>("null"), "invalid type: null, expected struct Status");
  EXPECT_NE(failure<Status>("hello").find("syntax error"), std::string::npos);
  EXPECT_NE(failure<Status>(R"({"imaging":"ok","since":"x"} x)").find("trailing characters"),
            std::string::npos);
  // White space around the record is accepted; any other text after it is rejected as trailing
  // characters.
  EXPECT_TRUE(read_record<Status>(" {\"imaging\":\"ok\",\"since\":\"x\"} \n"));
  // An empty or cut-off answer ends too early; nothing trails it.
  for (const char* early : {"", "  ", R"({"imaging":"ok","since":"x")", R"({"imaging":)"}) {
    std::string text = failure<Status>(early);
    EXPECT_EQ(text.find("trailing characters"), std::string::npos) << early << ": " << text;
    EXPECT_NE(text.find("end of input"), std::string::npos) << early << ": " << text;
  }
}

TEST(TranslateRequestTest, Writing) {
  // An empty request still writes all four keys, in a fixed order, with empty arrays and an empty
  // string.
  EXPECT_EQ(to_json(TranslateRequest{}), R"({"glossary":[],"context":[],"notes":"","lines":[]})");

  TranslateRequest r;
  r.glossary = {{"先輩", "senpai"}};
  r.context = {"Earlier \"page\""};
  r.notes = "line\nbreak";
  r.lines = {{"1", "こんにちは", std::nullopt, std::nullopt}, {"2", "b", "cur", "n"}};
  // A line's current and note are left out when unset rather than written as null. Non-ASCII text
  // stays raw UTF-8, while quotes and newlines are escaped.
  EXPECT_EQ(to_json(r),
            R"({"glossary":[{"source":"先輩","target":"senpai"}],"context":["Earlier \"page\""],)"
            R"("notes":"line\nbreak","lines":[{"id":"1","source":"こんにちは"},)"
            R"({"id":"2","source":"b","current":"cur","note":"n"}]})");
}

}  // namespace
}  // namespace tovana::cloud
