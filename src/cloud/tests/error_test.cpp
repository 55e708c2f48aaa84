/*
 * Tests how ApiError turns an HTTP status and body into one of its cases and a message for the
 * user, which cases count as transient, and the helpers format_credits and utf8_lossy. from_body
 * reads the body as JSON when it can and falls back by status when it cannot. message() then
 * renders whichever case was chosen, and get_if exposes that case's fields.
 */
#include "cloud/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::cloud {
namespace {

// One case of from_body: the status, the raw body and the message expected.
struct Row {
  std::uint16_t status;
  std::string body;
  std::string text;
};

// Every row of the mapping from an error answer to the error shown to the user.
TEST(ApiErrorTest, BodyToErrorTable) {
  // The suffix added when a price is over the allowance.
  const std::string over = ": the page is over the allowance, handle it by hand";
  // Ticket codes under 401 or 409 mean the upload was refused, and any other 401 means not signed
  // in. price_changed always counts as over the allowance, missing or non-numeric credits fall
  // back to 0.1, and over is honoured only when it is JSON true. A 451 takes category only when it
  // is a string, and says the credit is used only when refunded is false. A 502 to 504 with an
  // empty or non-JSON body is blamed on the network, while JSON with an unknown code there becomes
  // a plain Http error.
  const Row rows[] = {
      {401, R"({"error":"ticket_used"})", "the upload was not accepted"},
      {401, R"({"error":"invalid_ticket"})", "the upload was not accepted"},
      {401, R"({"error":"ticket_expired"})", "the upload was not accepted"},
      {409, R"({"error":"ticket_used"})", "the upload was not accepted"},
      {409, R"({"error":"ticket_expired"})", "the upload was not accepted"},
      {401, "", "not signed in"},
      {401, R"({"error":"bad_token"})", "not signed in"},
      {409, R"({"error":"price_changed","credits":3})", "this needs 3 credits" + over},
      {409, R"({"error":"price_changed"})", "this needs 0.1 credits" + over},
      {409, R"({"error":"other"})", R"(Tovana returned 409: {"error":"other"})"},
      {402, R"({"error":"price"})", "this needs 0.1 credits"},
      {402, R"({"error":"price","credits":2,"over":true})", "this needs 2 credits" + over},
      {402, R"({"error":"price","credits":1.5,"over":"yes"})", "this needs 1.5 credits"},
      {402, R"({"error":"price","credits":"2"})", "this needs 0.1 credits"},
      {402, R"({"error":"paid_credits_required"})",
       "free pages cover the base model only: other models and retouches need bought credits"},
      {402, R"({"error":"something"})", "not enough credits"},
      {402, "", "not enough credits"},
      {402, "<html>no</html>", "not enough credits"},
      {404, R"({"error":"page_expired"})", "page expired"},
      {404, R"({"error":"page_not_found"})", "page expired"},
      {410, R"({"error":"page_expired"})", "page expired"},
      {404, R"({"error":"nope"})", R"(Tovana returned 404: {"error":"nope"})"},
      {410, "", "Tovana returned 410: "},
      {429, "", "too many requests"},
      {429, R"({"error":"slow"})", "too many requests"},
      {451, "{}", "page blocked by the content check (unknown)"},
      {451, R"({"category":"violence","refunded":false})",
       "page blocked by the content check (violence); it was read, so its credit is used"},
      {451, R"({"category":7,"refunded":"no"})", "page blocked by the content check (unknown)"},
      {502, R"({"error":"provider_error"})", "the translation service is temporarily unavailable"},
      {503, R"({"error":"busy"})", "the translation service is busy"},
      {503, R"({"error":"busy","service":"imaging"})", "the translation service is busy"},
      {503, R"({"error":"busy","service":"reader"})", "the Tovana service is busy"},
      {503, R"({"error":"busy","service":5})", "the translation service is busy"},
      {502, "", "could not reach Tovana (HTTP 502 from the network or a proxy)"},
      {503, "<html>gateway</html>",
       "could not reach Tovana (HTTP 503 from the network or a proxy)"},
      {504, "", "could not reach Tovana (HTTP 504 from the network or a proxy)"},
      {503, R"({"error":"down"})", R"(Tovana returned 503: {"error":"down"})"},
      {502, R"({"error":"busy"})", R"(Tovana returned 502: {"error":"busy"})"},
      {504, R"({"error":"provider_error"})", R"(Tovana returned 504: {"error":"provider_error"})"},
      {500, "oops", "Tovana returned 500: oops"},
      {400, R"({"error":"bad"})", R"(Tovana returned 400: {"error":"bad"})"},
      {418, "", "Tovana returned 418: "},
  };
  // Streaming the status and body on failure names the row that broke, since the table has no
  // other index.
  for (const Row& row : rows) {
    EXPECT_EQ(ApiError::from_body(row.status, row.body).message(), row.text)
        << row.status << " " << row.body;
  }
}

TEST(ApiErrorTest, FieldsOfTheCases) {
  // The fields behind the messages: Price defaults to 0.1 credits and not over, a 451 with no
  // refunded field counts as refunded, and Unreachable keeps its status.
  auto price = ApiError::from_body(402, R"({"error":"price"})");
  ASSERT_TRUE(price.is<ApiError::Price>());
  EXPECT_DOUBLE_EQ(price.get_if<ApiError::Price>()->credits, 0.1);
  EXPECT_FALSE(price.get_if<ApiError::Price>()->over);

  auto blocked = ApiError::from_body(451, "{}");
  ASSERT_TRUE(blocked.is<ApiError::ContentBlocked>());
  EXPECT_TRUE(blocked.get_if<ApiError::ContentBlocked>()->refunded);

  auto unreachable = ApiError::from_body(504, "");
  ASSERT_TRUE(unreachable.is<ApiError::Unreachable>());
  EXPECT_EQ(unreachable.get_if<ApiError::Unreachable>()->status, 504);

  // network takes a message and an optional source, while cases built by from_body have no source.
  auto network = ApiError::network("error sending request: connection refused", "refused");
  EXPECT_EQ(network.message(), "error sending request: connection refused");
  EXPECT_EQ(network.source(), "refused");
  EXPECT_EQ(price.source(), std::nullopt);
}

TEST(ApiErrorTest, HttpBodyIsCutAtThreeHundredCharacters) {
  std::string ascii(1000, 'x');
  auto e = ApiError::from_body(500, ascii);
  // The Http body keeps its first 300 characters, so 1000 ASCII bytes keep 300.
  EXPECT_EQ(e.get_if<ApiError::Http>()->body, std::string(300, 'x'));

  std::string wide;
  for (int i = 0; i < 400; ++i)
    wide += "\xE6\xBC\xAB";  // a three-byte character
  auto w = ApiError::from_body(500, wide);
  // 400 three-byte characters are cut at 300 characters, which is 900 bytes, so no character is
  // split.
  EXPECT_EQ(w.get_if<ApiError::Http>()->body, wide.substr(0, 900));

  auto short_body = ApiError::from_body(500, "short");
  EXPECT_EQ(short_body.get_if<ApiError::Http>()->body, "short");
}

TEST(ApiErrorTest, TransientCases) {
  EXPECT_TRUE(ApiError(ApiError::RateLimited{}).is_transient());
  EXPECT_TRUE(ApiError(ApiError::Provider{}).is_transient());
  EXPECT_TRUE(ApiError(ApiError::Busy{"imaging"}).is_transient());
  EXPECT_TRUE(ApiError(ApiError::Ticket{}).is_transient());
  EXPECT_TRUE(ApiError(ApiError::Unreachable{502}).is_transient());
  EXPECT_TRUE(ApiError::network("timed out").is_transient());
  // Http 500 counts as transient while 499 does not; refusals about sign-in, credits, price,
  // content and expiry are never retried.
  EXPECT_TRUE(ApiError(ApiError::Http{500, ""}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::Http{499, ""}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::Unauthorized{}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::InsufficientCredits{}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::PaidCreditsRequired{}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::Price{1, false}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::ContentBlocked{"x", true}).is_transient());
  EXPECT_FALSE(ApiError(ApiError::PageExpired{}).is_transient());
}

TEST(ApiErrorTest, CreditsAreWrittenInTheShortestPlainForm) {
  // Output is plain decimal with no exponent, even for 1e21, and uses the shortest digits, so 0.1
  // prints as 0.1.
  EXPECT_EQ(format_credits(2), "2");
  EXPECT_EQ(format_credits(1.5), "1.5");
  EXPECT_EQ(format_credits(0.1), "0.1");
  EXPECT_EQ(format_credits(1e21), "1000000000000000000000");
  EXPECT_EQ(format_credits(0.0001), "0.0001");
}

TEST(ApiErrorTest, LossyUtf8) {
  EXPECT_EQ(utf8_lossy("ok \xE6\xBC\xAB"), "ok \xE6\xBC\xAB");
  // Valid UTF-8 passes unchanged, while each bad byte becomes one three-byte replacement sequence,
  // so the cut two-byte start below gives two.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE6\xBC"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovana::cloud
