// Answers a hostile or broken service may send: bodies that grow when decoded, text nested
// without end, values that would end a header line, addresses on this computer, font files that
// are not what the font set names.

#include "cloud/lenient_json.hpp"
#include "cloud/strict_json.hpp"
#include "cloud/tests/client_fixture.hpp"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

namespace tovana::cloud {
namespace {

using nlohmann::json;
using testing::Reply;

// The text gzip-compressed, as a service sends it with "Content-Encoding: gzip".
std::string gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Reply gzipped(std::string_view text, std::string content_type) {
  Reply r = Reply::bytes(gzip(text), std::move(content_type));
  r.headers = {{"Content-Encoding", "gzip"}};
  return r;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string message(const ApiError& e) {
  return e.message();
}

class HostileTest : public test::ClientFixture {};

// A few kilobytes on the wire that decode to far more than any answer may hold fail while they
// arrive, with the limit in the error.
TEST_F(HostileTest, AnswersAreCappedAfterDecoding) {
  std::string padded(std::size_t{8} << 20, ' ');
  padded += R"({"models":[],"default":"m"})";
  service_.answer("GET", "/api/v1/models", {gzipped(padded, "application/json")});
  ASSERT_LT(gzip(padded).size(), std::size_t{64} << 10);
  auto models = rt_.block_on(client_.models());
  ASSERT_FALSE(models);
  EXPECT_TRUE(models.error().is<ApiError::Network>());
  EXPECT_NE(message(models.error()).find("larger than the limit of 4194304 bytes"),
            std::string::npos)
      << message(models.error());

  // A font is capped at the size its font set names.
  const std::string zeros(std::size_t{64} << 20, '\0');
  service_.answer("GET", "/fonts/big.ttf", {gzipped(zeros, "font/ttf")});
  auto font = rt_.block_on(client_.download_font("big.ttf", 1000, sha256_hex({})));
  ASSERT_FALSE(font);
  // The body stops at the first piece past the size, which is counted.
  const std::string text = message(font.error());
  EXPECT_TRUE(text.starts_with("big.ttf: ") && text.ends_with(" bytes came, the set says 1000"))
      << text;
}

// A redraw's image may be larger than a JSON answer, but only an answer typed as an image.
TEST_F(HostileTest, ImagesHaveTheirOwnLimit) {
  const std::string large((std::size_t{4} << 20) + 1, 'x');
  service_.answer("GET", "/api/v1/redraw/t1",
                  {Reply::bytes(large, "image/png"), Reply::json(large)});
  auto image = rt_.block_on(client_.poll_redraw("t1"));
  ASSERT_TRUE(image) << message(image.error());
  ASSERT_TRUE(std::holds_alternative<retouch_poll::Done>(*image));
  EXPECT_EQ(std::get<retouch_poll::Done>(*image).image.size(), large.size());
  auto text = rt_.block_on(client_.poll_redraw("t1"));
  ASSERT_FALSE(text);
  EXPECT_NE(message(text.error()).find("limit of 4194304 bytes"), std::string::npos);
}

TEST_F(HostileTest, NestingIsLimited) {
  EXPECT_TRUE(strict_json::tokenize(nested(strict_json::kMaxDepth)));
  auto deep = strict_json::tokenize(nested(strict_json::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 64 levels");
  EXPECT_TRUE(is_json(nested(strict_json::kMaxDepth)));
  EXPECT_FALSE(is_json(nested(strict_json::kMaxDepth + 1)));
  EXPECT_TRUE(lenient_json(nested(100'000)).is_null());

  // A deep body stops the reading at the limit, whatever follows.
  service_.answer("GET", "/api/v1/models", {Reply::json(nested(100'000))});
  auto models = rt_.block_on(client_.models());
  ASSERT_FALSE(models);
  EXPECT_EQ(message(models.error()),
            "Tovana returned 200: unexpected response: nesting deeper than 64 levels");
}

// A ticket or a token that would end the Authorization line is never sent.
TEST_F(HostileTest, LineBreaksNeverReachAHeader) {
  json fields{{"pageId", "p"},
              {"credits", 0},
              {"charged", false},
              {"ticket", "t1\r\nX-Injected: yes"},
              {"url", service_.ticket_url("segment")}};
  service_.answer("POST", "/api/v1/segment", {Reply::json(fields)});
  service_.answer("POST", "/tickets/segment",
                  {Reply::json(R"({"bubbles":[],"sfx":[],"glyphs":[]})")});
  auto [segmented, took] = drive(client_.segment(test::bytes("jpeg"), "ja", std::nullopt));
  ASSERT_FALSE(segmented);
  EXPECT_NE(message(segmented.error()).find("control character"), std::string::npos)
      << message(segmented.error());
  EXPECT_TRUE(service_.requests("POST", "/tickets/segment").empty());

  for (const char* token : {"tok\r\nX-Injected: yes", "tok\nX", "tok\x7f", "tok\tx"}) {
    ASSERT_TRUE(client_.save_token(token));
    auto me = rt_.block_on(client_.me());
    ASSERT_FALSE(me);
    EXPECT_NE(message(me.error()).find("control character"), std::string::npos) << token;
  }
  EXPECT_TRUE(service_.requests("GET", "/api/v1/me").empty());
  for (const auto& r : service_.requests())
    EXPECT_EQ(r.header("X-Injected"), std::nullopt);
}

// A remote service cannot point an upload at a port of this computer.
TEST_F(HostileTest, LoopbackOnlyForALoopbackService) {
  Client::Options o;
  o.version = "1.0.21";
  o.base = "https://service.invalid";
  o.tokens = store_;
  auto remote = Client::create(std::move(o));
  ASSERT_TRUE(remote);
  http::Form form;
  form.text("image", "page");
  auto uploaded = rt_.block_on(
      remote->upload<Polygons>(Ticket("t", service_.ticket_url("segment")), std::move(form)));
  ASSERT_FALSE(uploaded);
  EXPECT_NE(message(uploaded.error()).find("the service is not on this computer"),
            std::string::npos)
      << message(uploaded.error());
  EXPECT_TRUE(service_.requests().empty());

  // The stand-in itself is on this computer, and so are its uploads.
  service_.answer("POST", "/tickets/segment",
                  {Reply::json(R"({"bubbles":[],"sfx":[],"glyphs":[]})")});
  http::Form again;
  again.text("image", "page");
  EXPECT_TRUE(rt_.block_on(
      client_.upload<Polygons>(Ticket("t", service_.ticket_url("segment")), std::move(again))));
}

TEST_F(HostileTest, FontsAreCheckedAgainstTheFontSet) {
  const std::string digest = sha256_hex(test::bytes("font"));
  service_.answer("GET", "/fonts/a.ttf", {Reply::bytes("font", "font/ttf")});
  EXPECT_TRUE(rt_.block_on(client_.download_font("a.ttf", 4, digest)));

  auto shorter = rt_.block_on(client_.download_font("a.ttf", 5, digest));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(message(shorter.error()), "a.ttf: 4 bytes came, the set says 5");
  auto longer = rt_.block_on(client_.download_font("a.ttf", 3, digest));
  ASSERT_FALSE(longer);
  EXPECT_EQ(message(longer.error()), "a.ttf: 4 bytes came, the set says 3");
  auto other = rt_.block_on(client_.download_font("a.ttf", 4, sha256_hex(test::bytes("fonu"))));
  ASSERT_FALSE(other);
  EXPECT_EQ(message(other.error()), "a.ttf is not the file Tovana's set names");
  const std::size_t sent = service_.requests().size();

  // Refused before any request: the set's own names, control characters, digests not in the
  // font set's form.
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string file;
    std::string digest;
  };
  for (const Case& c : std::vector<Case>{{"index.json", digest},
                                         {"index.json.partial", digest},
                                         {"a\n.ttf", digest},
                                         {std::string("a\0b", 3), digest},
                                         {"a\x7f.ttf", digest},
                                         {"a.ttf", upper},
                                         {"a.ttf", digest.substr(1)},
                                         {"a.ttf", ""}}) {
    auto refused = rt_.block_on(client_.download_font(c.file, 4, c.digest));
    EXPECT_FALSE(refused) << c.file << " " << c.digest;
  }
  EXPECT_EQ(service_.requests().size(), sent);
}

// Progress counts the kept bytes of a success answer, piece by piece, and never an error's body.
TEST_F(HostileTest, FontProgressCountsTheKeptBytes) {
  const std::string large(std::size_t{200} << 10, 'f');
  service_.answer("GET", "/fonts/large.ttf", {Reply::bytes(large, "font/ttf")});
  service_.answer("GET", "/fonts/gone.ttf", {Reply::bytes(std::string(500, 'x'), "text/plain", 404)});
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  auto record = [&](std::uint64_t n) {
    std::lock_guard lock(mutex);
    seen.push_back(n);
  };
  auto font = rt_.block_on(client_.download_font("large.ttf", large.size(),
                                                 sha256_hex(test::bytes(large)), record));
  ASSERT_TRUE(font) << message(font.error());
  ASSERT_GT(seen.size(), 1u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0u);
  EXPECT_EQ(seen.back(), large.size());

  seen.clear();
  auto cut = rt_.block_on(
      client_.download_font("large.ttf", 1000, sha256_hex(test::bytes("x")), record));
  ASSERT_FALSE(cut);
  for (std::uint64_t n : seen)
    EXPECT_LE(n, 1000u);

  seen.clear();
  EXPECT_FALSE(rt_.block_on(client_.download_font("gone.ttf", 500, sha256_hex({}), record)));
  EXPECT_TRUE(seen.empty());
}

// The sign-in answer is read for its two top-level strings, as a generic document would be.
TEST_F(HostileTest, DeviceTokenAnswers) {
  struct Case {
    const char* body;
    const char* token;  // none: "no access_token"
  };
  const Case cases[] = {
      {R"({"access_token":"a"})", "a"},
      {R"({"access_token":"a","access_token":"b"})", "b"},
      {R"({"access_token":"a","access_token":1})", nullptr},
      {R"({"access_token":{"x":"a"}})", nullptr},
      {R"({"x":{"access_token":"a"}})", nullptr},
      {R"(["access_token","a"])", nullptr},
      {R"({"access_token":"a")", nullptr},
      {R"({"access_token":"a"} x)", nullptr},
      {R"({"x":[1,{"y":"z"}],"access_token":"c","error":"e"})", "c"},
  };
  for (const Case& c : cases) {
    service_.answer("POST", "/api/auth/device/token", {Reply::json(c.body)});
    auto poll = rt_.block_on(client_.poll_device_login("dc"));
    if (c.token == nullptr) {
      ASSERT_FALSE(poll) << c.body;
      EXPECT_EQ(message(poll.error()), "Tovana returned 200: no access_token") << c.body;
    } else {
      ASSERT_TRUE(poll) << c.body;
      EXPECT_EQ(std::get<device_login::Token>(*poll).access_token.view(), c.token) << c.body;
    }
  }
  const std::string deep = R"({"error":"slow_down","x":)" + nested(1000) + "}";
  service_.answer("POST", "/api/auth/device/token", {Reply::json(deep, 400)});
  auto ended = rt_.block_on(client_.poll_device_login("dc"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<device_login::Ended>(*ended).code, "");
}

// Values handed to coroutines: GCC 12 destroys an aggregate built in a co_await expression
// twice.
static_assert(!std::is_aggregate_v<http::Request>);
static_assert(!std::is_aggregate_v<http::Form>);
static_assert(!std::is_aggregate_v<http::Part>);
static_assert(!std::is_aggregate_v<Ticket>);
static_assert(!std::is_aggregate_v<SegmentRequest>);
static_assert(!std::is_aggregate_v<ReadRequest>);
static_assert(!std::is_aggregate_v<TranslateCall>);
static_assert(!std::is_aggregate_v<TranslateRequest>);

}  // namespace
}  // namespace tovana::cloud
