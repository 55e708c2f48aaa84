/*
 * Drives each endpoint of the cloud client against the fixture's recorded service and checks both
 * what comes back and the exact requests sent. Paid calls run in two steps. First, a JSON request
 * signed with the user's token returns a ticket and an upload address. Then a multipart upload
 * goes to that address, signed only with the ticket. Replies are queued per method and path with
 * service_.answer, and calls run to the end through rt_.block_on or drive, which also reports the
 * time spent. service_.requests returns the log in order, optionally filtered, and JSON bodies are
 * compared as exact strings, so their keys must come out sorted.
 */
#include "cloud/tests/client_fixture.hpp"

#include <limits>

namespace tovana::cloud {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Reply;

class EndpointsTest : public test::ClientFixture {
 protected:
  // Every upload carries its ticket, never the user's token.
  void expect_uploads_use_tickets() {
    // rfind at position 0 matches only at the start, so this keeps requests whose path begins with
    // /tickets/ and skips the ticket requests, which carry the user's token.
    for (const auto& r : service_.requests()) {
      if (r.path.rfind("/tickets/", 0) != 0) continue;
      // A missing header becomes empty, which then fails the prefix check below instead of passing
      // unnoticed.
      auto auth = r.header("Authorization").value_or("");
      EXPECT_EQ(auth.find("user-token"), std::string::npos) << r.path;
      EXPECT_EQ(auth.rfind("Bearer ticket-", 0), 0u) << auth;
    }
  }
};

// Fixed bytes that the upload tests compare byte for byte with the uploaded part; the ticket
// request carries only their hash.
const std::vector<std::uint8_t> kJpeg = test::bytes("\xFF\xD8 jpeg bytes");

TEST_F(EndpointsTest, SegmentSendsSortedFieldsThenTheJpeg) {
  // The upload log below shows that this reply's ticket arrives on the upload as ticket-segment-1.
  service_.answer(
      "POST", "/api/v1/segment",
      {service_.ticket_reply(
          "segment",
          {{"pageId", "p1"}, {"credits", 1}, {"charged", true}, {"expiresAt", "tomorrow"}})});
  service_.answer("POST", "/tickets/segment",
                  {Reply::json(R"({"bubbles":[[[1,2],[3,4],[5,6]]],"sfx":[],"glyphs":[],)"
                               R"("price":2,"within":false})")});
  // segment first asks for a ticket, then uploads the page. The result joins the ticket reply's
  // page id, charge and expiry with the polygons from the upload answer.
  auto result = rt_.block_on(client_.segment(kJpeg, "ja", "m1"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->page_id, "p1");
  EXPECT_TRUE(result->charged);
  EXPECT_EQ(result->expires_at, "tomorrow");
  EXPECT_FALSE(result->polygons.within);
  ASSERT_EQ(result->polygons.bubbles.size(), 1u);

  auto log = service_.requests();
  ASSERT_EQ(log.size(), 2u);
  const std::string hash = Client::image_hash(kJpeg);
  // Keys come out alphabetically (imageHash, model, sourceLang), and the image itself never goes
  // in the first request, only its hash.
  EXPECT_EQ(log[0].body, R"({"imageHash":")" + hash + R"(","model":"m1","sourceLang":"ja"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[1].path, "/tickets/segment");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer ticket-segment-1");
  // One part named image, sent as page.jpeg with the jpeg content type and the unchanged bytes.
  ASSERT_EQ(log[1].part_names(), std::vector<std::string>{"image"});
  EXPECT_EQ(log[1].parts[0].filename, "page.jpeg");
  EXPECT_EQ(log[1].parts[0].content_type, "image/jpeg");
  EXPECT_EQ(log[1].parts[0].data, std::string(kJpeg.begin(), kJpeg.end()));
  expect_uploads_use_tickets();
}

TEST_F(EndpointsTest, SegmentForAScriptOrWithoutAModel) {
  service_.answer(
      "POST", "/api/v1/segment",
      {service_.ticket_reply("segment", {{"pageId", "p"}, {"credits", 0}, {"charged", false}})});
  service_.answer("POST", "/tickets/segment",
                  {Reply::json(R"({"bubbles":[],"sfx":[],"glyphs":[]})")});
  const std::string hash = Client::image_hash(kJpeg);
  // A script request adds script:true, and a missing model drops the model key entirely instead of
  // sending null.
  ASSERT_TRUE(rt_.block_on(client_.segment_script(kJpeg, "ko")));
  ASSERT_TRUE(rt_.block_on(client_.segment(kJpeg, "ja", std::nullopt)));
  auto first = service_.requests("POST", "/api/v1/segment");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].body, R"({"imageHash":")" + hash + R"(","script":true,"sourceLang":"ko"})");
  EXPECT_EQ(first[1].body, R"({"imageHash":")" + hash + R"(","sourceLang":"ja"})");
}

TEST_F(EndpointsTest, ReadSendsThePageThenEachCrop) {
  service_.answer("POST", "/api/v1/read", {service_.ticket_reply("read")});
  service_.answer("POST", "/tickets/read",
                  {Reply::json(R"({"segments":[{"id":2,"kind":"dialogue","source":"はい"}]})")});
  ReadRequest request;
  request.page_id = "p9";
  request.source_lang = "ja";
  request.agree = 15;
  request.page_png = test::bytes("page");
  request.crop_pngs = {test::bytes("c1"), test::bytes("c2"), test::bytes("c3")};
  auto segments = rt_.block_on(client_.read(request));
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].source, "はい");

  auto first = service_.requests("POST", "/api/v1/read");
  ASSERT_EQ(first.size(), 1u);
  // crops is the number of crop images, not the images themselves; scope is page for a read, and
  // agree passes through as given.
  EXPECT_EQ(first[0].body,
            R"({"agree":15,"crops":3,"pageId":"p9","scope":"page","sourceLang":"ja"})");
  auto upload = service_.requests("POST", "/tickets/read");
  ASSERT_EQ(upload.size(), 1u);
  // The page comes first, then each crop under the same part name crops, in the order of crop_pngs
  // and numbered from 1 in the file names.
  EXPECT_EQ(upload[0].part_names(), (std::vector<std::string>{"page", "crops", "crops", "crops"}));
  const char* names[] = {"page.png", "crop1.png", "crop2.png", "crop3.png"};
  const char* data[] = {"page", "c1", "c2", "c3"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(upload[0].parts[i].filename, names[i]);
    EXPECT_EQ(upload[0].parts[i].content_type, "image/png");
    EXPECT_EQ(upload[0].parts[i].data, data[i]);
  }
  expect_uploads_use_tickets();
}

TEST_F(EndpointsTest, TranslateSendsTheRequestRecordThenThePage) {
  // Two ticket replies for two calls; only the second names a model.
  service_.answer(
      "POST", "/api/v1/translate",
      {service_.ticket_reply("translate"), service_.ticket_reply("translate", {{"model", "m2"}})});
  service_.answer("POST", "/tickets/translate",
                  {Reply::json(R"({"lines":[{"id":"1","translation":"Hello"}]})")});
  TranslateCall call;
  call.page_id = "p";
  call.model = "m";
  call.source_lang = "ja";
  call.target_lang = "en";
  call.line_scope = true;
  call.agree = 5;
  call.request.lines = {{"1", "こんにちは", std::nullopt, std::nullopt},
                        {"2", "b", "cur", std::nullopt}};
  call.page_png = test::bytes("png");

  // When the ticket reply names no model, the result falls back to the model asked for, m; when it
  // names one, as the second reply does, that name wins.
  auto first = rt_.block_on(client_.translate(call));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->model, "m");  // the service named none
  ASSERT_EQ(first->lines.size(), 1u);
  EXPECT_EQ(first->lines[0].translation, "Hello");

  // resume is the only change, so the second body differs from the first only by resume:true,
  // placed in key order.
  call.resume = true;
  auto second = rt_.block_on(client_.translate(call));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->model, "m2");

  auto bodies = service_.requests("POST", "/api/v1/translate");
  ASSERT_EQ(bodies.size(), 2u);
  // lines counts the request's lines rather than holding them, and scope is line because
  // line_scope is set.
  EXPECT_EQ(
      bodies[0].body,
      R"({"agree":5,"lines":2,"model":"m","pageId":"p","scope":"line","sourceLang":"ja","targetLang":"en"})");
  EXPECT_EQ(
      bodies[1].body,
      R"({"agree":5,"lines":2,"model":"m","pageId":"p","resume":true,"scope":"line","sourceLang":"ja","targetLang":"en"})");
  auto upload = service_.requests("POST", "/tickets/translate")[0];
  EXPECT_EQ(upload.part_names(), (std::vector<std::string>{"request", "page"}));
  // The request record is a plain form field with no file name or content type, and its data is
  // the same JSON that to_json produces.
  EXPECT_EQ(upload.parts[0].filename, std::nullopt);
  EXPECT_EQ(upload.parts[0].content_type, std::nullopt);
  EXPECT_EQ(upload.parts[0].data, to_json(call.request));
  EXPECT_EQ(upload.parts[1].filename, "page.png");
  EXPECT_EQ(upload.parts[1].content_type, "image/png");
  expect_uploads_use_tickets();
}

TEST_F(EndpointsTest, AFailedUploadTakesANewTicket) {
  service_.answer("POST", "/api/v1/read",
                  [this](const testing::Request&) { return service_.ticket_reply("read"); });
  service_.answer("POST", "/tickets/read",
                  {Reply::json(R"({"error":"busy"})", 503), Reply::json(R"({"segments":[]})")});
  ReadRequest request;
  request.page_id = "p";
  request.source_lang = "ja";
  request.page_png = test::bytes("page");
  auto [segments, took] = drive(client_.read(request));
  ASSERT_TRUE(segments) << segments.error().message();
  // took, as drive reports it, is the single 3 second wait before the retry.
  EXPECT_EQ(took, seconds(3));
  EXPECT_EQ(service_.requests("POST", "/api/v1/read").size(), 2u);
  auto uploads = service_.requests("POST", "/tickets/read");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].header("Authorization"), uploads[1].header("Authorization"));
  expect_uploads_use_tickets();
}

TEST_F(EndpointsTest, OnlyThePageAndPaidCallsAreRetried) {
  const Reply busy = Reply::json(R"({"error":"busy"})", 503);
  for (const char* path : {"/api/v1/me", "/api/v1/models", "/api/v1/status"}) {
    service_.answer("GET", path, {busy});
  }
  for (const char* path : {"/api/v1/page", "/api/v1/page/agree", "/api/auth/device/code"}) {
    service_.answer("POST", path, {busy});
  }
  // The account, model list, status and sign-in start each fail on the first busy answer without a
  // second try.
  EXPECT_FALSE(drive(client_.me()).first);
  EXPECT_FALSE(drive(client_.models()).first);
  EXPECT_FALSE(drive(client_.status()).first);
  EXPECT_FALSE(drive(client_.start_device_login()).first);
  auto [found, took] = drive(client_.find_page("h"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "the translation service is busy");
  // Three attempts of find_page wait 13 seconds in all, after which the busy error is returned as
  // is.
  EXPECT_EQ(took, seconds(13));
  EXPECT_FALSE(drive(client_.agree_page("p", 1.5, std::nullopt)).first);

  EXPECT_EQ(service_.requests("GET", "/api/v1/me").size(), 1u);
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 1u);
  EXPECT_EQ(service_.requests("GET", "/api/v1/status").size(), 1u);
  EXPECT_EQ(service_.requests("POST", "/api/auth/device/code").size(), 1u);
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").size(), 3u);
  EXPECT_EQ(service_.requests("POST", "/api/v1/page/agree").size(), 3u);
  // The page lookup sends only the hash; agree_page sends credits and page id, and its empty third
  // argument adds no key.
  EXPECT_EQ(service_.requests("POST", "/api/v1/page")[0].body, R"({"imageHash":"h"})");
  EXPECT_EQ(service_.requests("POST", "/api/v1/page/agree")[0].body,
            R"({"credits":1.5,"pageId":"p"})");
}

TEST_F(EndpointsTest, SignInNeedsNoTokenAndIsPolled) {
  // make_client(false) builds a client with no saved token, because sign-in has to work before
  // there is one.
  Client signed_out = make_client(false);
  service_.answer(
      "POST", "/api/auth/device/code",
      {Reply::json(R"({"device_code":"dc","user_code":"ABCD","verification_uri_complete":)"
                   R"("https://example.org/d?c=ABCD","expires_in":600,"interval":5})")});
  // Two 400 answers carry the in-progress codes, then a token follows; each poll consumes one
  // answer in order.
  service_.answer("POST", "/api/auth/device/token",
                  {Reply::json(R"({"error":"authorization_pending"})", 400),
                   Reply::json(R"({"error":"slow_down"})", 400),
                   Reply::json(R"({"access_token":"fresh-token","token_type":"Bearer"})")});
  auto code = rt_.block_on(signed_out.start_device_login());
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->user_code, "ABCD");
  EXPECT_EQ(code->interval, 5u);

  auto pending = rt_.block_on(signed_out.poll_device_login(code->device_code));
  auto slow = rt_.block_on(signed_out.poll_device_login(code->device_code));
  auto done = rt_.block_on(signed_out.poll_device_login(code->device_code));
  ASSERT_TRUE(pending && slow && done);
  // A 400 with authorization_pending becomes Pending and one with slow_down becomes SlowDown, both
  // successful results rather than errors, so a caller keeps polling.
  EXPECT_TRUE(std::holds_alternative<device_login::Pending>(*pending));
  EXPECT_TRUE(std::holds_alternative<device_login::SlowDown>(*slow));
  ASSERT_TRUE(std::holds_alternative<device_login::Token>(*done));
  EXPECT_EQ(std::get<device_login::Token>(*done).access_token.view(), "fresh-token");

  auto log = service_.requests();
  // One code request, then three polls.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].body, R"({"client_id":"tovana-desktop"})");
  EXPECT_EQ(
      log[1].body,
      R"({"client_id":"tovana-desktop","device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  // No sign-in request carries an Authorization header.
  for (const auto& r : log)
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(EndpointsTest, SignInEndings) {
  // A 400 with no body ends the sign-in with an empty code, and expired_token ends it with that
  // code; a 200 without access_token is an error, not an ending.
  service_.answer("POST", "/api/auth/device/token",
                  {Reply::status_only(400), Reply::json(R"({"error":"expired_token"})", 400),
                   Reply::json("{}")});
  auto empty = rt_.block_on(client_.poll_device_login("dc"));
  ASSERT_TRUE(empty);
  // std::get throws unless the result is Ended, so this line also checks the case.
  EXPECT_EQ(std::get<device_login::Ended>(*empty).code, "");
  auto expired = rt_.block_on(client_.poll_device_login("dc"));
  EXPECT_EQ(std::get<device_login::Ended>(*expired).code, "expired_token");
  auto no_token = rt_.block_on(client_.poll_device_login("dc"));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "Tovana returned 200: no access_token");
}

TEST_F(EndpointsTest, TheAccountsConcurrencyBecomesTheLimitersServiceLimit) {
  const std::string user = R"("user":{"name":"A","email":"a@b"},"credits":3,"latestVersion":{})";
  // 99999999999 is beyond unsigned, so the service's figure saturates at the largest unsigned
  // instead of wrapping, and the user's 5 stays the limit.
  service_.answer(
      "GET", "/api/v1/me",
      {Reply::json("{" + user + R"(,"concurrency":2})"),
       Reply::json("{" + user + R"(,"concurrency":99999999999})"),
       Reply::json("{" + user + R"(,"concurrency":0})"), Reply::json("{" + user + "}")});
  // 5 is the user's own setting; each answer below sets the limit to the lower of this and the
  // account's figure.
  client_.set_concurrency(5);
  const std::pair<std::optional<unsigned>, unsigned> after_each[] = {
      {2u, 2u},                                    // the service's limit is the lower
      {std::numeric_limits<unsigned>::max(), 5u},  // past any count: the setting holds
      {std::nullopt, 5u},                          // 0 is no limit
      {std::nullopt, 5u},                          // nor is an account without one
  };
  // Each pass consumes the next queued me answer.
  for (const auto& [server, limit] : after_each) {
    auto me = rt_.block_on(client_.me());
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(client_.server_concurrency(), server);
    EXPECT_EQ(client_.concurrency(), limit);
  }
}

TEST_F(EndpointsTest, AccountModelsAndStatus) {
  service_.answer("GET", "/api/v1/me",
                  {Reply::json(R"({"user":{"name":"A","email":"a@b"},"credits":3,"concurrency":2,)"
                               R"("latestVersion":{"macos":"1.0.22"}})")});
  service_.answer("GET", "/api/v1/models",
                  {Reply::json(R"({"models":[{"id":"m","readPagePrice":2,"pagePrice":1,)"
                               R"("linePrice":0.1,"base":true}],"default":"m"})")});
  service_.answer("GET", "/api/v1/status", {Reply::json(R"({"imaging":"busy","since":"09:00"})")});
  auto me = rt_.block_on(client_.me());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->concurrency, 2u);
  // The model list and status are read with a signed-out client and must carry no token, while me
  // is sent with the user's token.
  Client signed_out = make_client(false);
  auto models = rt_.block_on(signed_out.models());
  ASSERT_TRUE(models);
  EXPECT_EQ(models->default_model, "m");
  auto status = rt_.block_on(signed_out.status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->imaging, "busy");
  EXPECT_EQ(service_.requests("GET", "/api/v1/me")[0].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(service_.requests("GET", "/api/v1/models")[0].header("Authorization"), std::nullopt);
  // The user agent carries the fixture's version and the platform.
  EXPECT_EQ(service_.requests("GET", "/api/v1/models")[0].header("User-Agent"),
            "Tovana/1.0.21 (macOS)");
}

TEST_F(EndpointsTest, FontsAndEncodedPathSegments) {
  service_.answer("GET", "/fonts/index.json", {Reply::json(R"({"fonts":[]})")});
  // The file name is percent-encoded as one path segment: the space, slash and question mark are
  // escaped, so the name cannot add path levels or a query.
  service_.answer("GET", "/fonts/Noto%20Sans%2F..%3F.ttf", {Reply::bytes("font", "font/ttf")});
  service_.answer("GET", "/fonts/missing.ttf", {Reply::json("nope", 404)});
  // font_set returns the body text as is.
  EXPECT_EQ(*rt_.block_on(client_.font_set()), R"({"fonts":[]})");
  const std::string digest = sha256_hex(test::bytes("font"));
  // The arguments are the file name, the size the font set gives and its SHA-256 in hex; the 4
  // bytes of font match both.
  auto font = rt_.block_on(client_.download_font("Noto Sans/..?.ttf", 4, digest));
  ASSERT_TRUE(font) << font.error().message();
  EXPECT_EQ(*font, test::bytes("font"));
  auto missing = rt_.block_on(client_.download_font("missing.ttf", 4, digest));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Tovana returned 404: nope");
  // .. is escaped as %2E%2E so it stays a literal name instead of stepping up a level, and the
  // request is still sent, as the last logged target shows.
  auto dots = rt_.block_on(client_.download_font("..", 4, digest));
  ASSERT_FALSE(dots);
  EXPECT_EQ(service_.requests().back().target, "/fonts/%2E%2E");
  // Font requests never carry the user's token.
  for (const auto& r : service_.requests())
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(EndpointsTest, TicketAddressesMustBeSafe) {
  // The ticket reply points the upload at plain http on another host.
  json fields{{"pageId", "p"},
              {"credits", 0},
              {"charged", false},
              {"ticket", "t"},
              {"url", "http://example.org/upload"}};
  service_.answer("POST", "/api/v1/segment", {Reply::json(fields)});
  auto [result, took] = drive(client_.segment(kJpeg, "ja", std::nullopt));
  ASSERT_FALSE(result);
  // The address is refused, and the refusal is classed as a Network error.
  EXPECT_TRUE(result.error().is<ApiError::Network>());
  EXPECT_NE(result.error().message().find("refusing plain http"), std::string::npos);
  EXPECT_EQ(service_.requests("POST", "/api/v1/segment").size(), 3u);  // transient, retried
}

}  // namespace
}  // namespace tovana::cloud
