// The reading call against the stand-in service: what is sent (the page, the crops, the page id,
// the agreement, the scope), how the answer fills the slots, and one refresh of an expired page.

#include "pipeline/stages/reading/read_call.hpp"
#include "pipeline/images/image_decode.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/tests/service_pages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tovana::pipeline::testing {
namespace {

using read::ReadBox;
using read::ReadLine;
using read::ReadLines;

using Pixel = std::array<std::uint8_t, 3>;

// Drives read::read against canned service replies; SetUp registers p-1 for the page and an empty
// segment list, which tests replace through answers or by forgetting the id.
class ReadCall : public ServicePages {
 protected:
  void SetUp() override {
    ServicePages::SetUp();
    context_->remember_page_id(page_, "p-1");
    answers(nlohmann::json::array());
  }

  // The reading answers these segments.
  void answers(nlohmann::json segments) {
    // Registers the two-step exchange on the read path and its read ticket, whose final reply
    // carries these segments.
    two_steps("/api/v1/read", "read", nlohmann::json::object(), {{"segments", segments}});
  }

  tl::expected<ReadLines, ErrorChain> read(std::vector<ReadBox> boxes, bool lines = false,
                                           std::shared_ptr<const resize::AnyImage> image = {}) {
    if (!image) image = page_image();
    // The snapshot is taken fresh on each call, so masks added to scenes_ later are seen by the
    // read.
    return rt_.block_on(read::read(page_, std::move(boxes), scenes_.snap(), image, lines));
  }

  // Box k spans x from k to k + 10 and y from 5 to 15, with id 100 + k, so every box lies on the
  // page.
  static std::vector<ReadBox> boxes(std::size_t n) {
    std::vector<ReadBox> out;
    for (std::size_t k = 0; k < n; ++k)
      out.emplace_back(std::array<double, 4>{double(k), 5, double(k) + 10, 15}, eid(100 + k));
    return out;
  }

  // The images of the one upload, as RGB: the page first, then the crops.
  std::vector<resize::Rgb8> uploaded() const {
    // Exactly one upload is expected; its parts are decoded in order and converted to RGB whatever
    // colour type they were sent in.
    const auto upload = service_.requests("POST", "/tickets/read");
    EXPECT_EQ(upload.size(), 1u);
    std::vector<resize::Rgb8> out;
    for (const cloud::testing::Part& part : upload.at(0).parts) {
      const std::vector<std::uint8_t> bytes(part.data.begin(), part.data.end());
      out.push_back(pixels::to_rgb8(images::decode(bytes).value()));
    }
    return out;
  }

  static Pixel at(const resize::Rgb8& image, std::uint32_t x, std::uint32_t y) {
    return {image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2)};
  }
  // The pixel of page_image() at (x, y).
  static Pixel page_pixel(std::uint32_t x, std::uint32_t y) {
    // Red is twice x and green twice y, so a pixel's colour tells where it came from, as long as x
    // and y stay below 128 and the byte does not wrap.
    return {static_cast<std::uint8_t>(2 * x), static_cast<std::uint8_t>(2 * y), 100};
  }
  static constexpr Pixel kBlack = {0, 0, 0};
  static constexpr Pixel kWhite = {255, 255, 255};
};

TEST_F(ReadCall, NoBoxesAreNoRequest) {
  // With the id forgotten, an empty list still returns at once, before any page lookup.
  context_->forget_page_id(page_);
  EXPECT_EQ(read({}).value(), ReadLines());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ReadCall, SixtyRegionsAreReadInOneCallAndSixtyOneAreRefused) {
  auto refused = read(boxes(61));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "this page has 61 text regions; Tovana reads at most 60 per page");
  EXPECT_TRUE(service_.requests().empty());

  EXPECT_EQ(read(boxes(60)).value().size(), 60u);
  const auto asked = service_.requests("POST", "/api/v1/read");
  ASSERT_EQ(asked.size(), 1u);
  // The body names the page, the source language ja, the crop count, the page scope and an
  // agreement of 0 when none was set.
  EXPECT_EQ(asked[0].json(), nlohmann::json({{"pageId", "p-1"},
                                             {"sourceLang", "ja"},
                                             {"crops", 60},
                                             {"scope", "page"},
                                             {"agree", 0}}));
  const auto upload = service_.requests("POST", "/tickets/read");
  ASSERT_EQ(upload.size(), 1u);
  // The page travels as the first part and each crop as a part named crops, numbered from 1, so 60
  // boxes make 61 parts.
  ASSERT_EQ(upload[0].parts.size(), 61u);
  EXPECT_EQ(upload[0].parts[0].name, "page");
  EXPECT_EQ(upload[0].parts[1].name, "crops");
  EXPECT_EQ(upload[0].parts[1].filename, "crop1.png");
  EXPECT_EQ(upload[0].parts[60].filename, "crop60.png");
}

TEST_F(ReadCall, CropsReachEightPixelsBeyondTheirBoxes) {
  // The page is 120 x 90.
  const std::vector<ReadBox> sent = {
      ReadBox({2, 3, 20, 21}, eid(100)),          // near the left and top edges
      ReadBox({100, 70, 118, 88}, eid(101)),      // the margin passes the right and bottom edges
      ReadBox({50, 40, 50, 40}, eid(102)),        // no size at all
      ReadBox({-5.5, -3, 10.9, 10.2}, eid(103)),  // off the page, truncated toward zero
  };
  // Each crop reaches 8 pixels past its box: the first spans x 0 to 28, since 2 - 8 is clipped at
  // 0, and y 0 to 29.
  ASSERT_TRUE(read(sent));
  const std::vector<resize::Rgb8> images = uploaded();
  ASSERT_EQ(images.size(), 5u);

  const resize::Rgb8& page = images[0];  // small enough to go as it is
  EXPECT_EQ(page.width(), 120u);
  EXPECT_EQ(page.height(), 90u);
  EXPECT_EQ(at(page, 119, 89), page_pixel(119, 89));

  const resize::Rgb8& edge = images[1];
  EXPECT_EQ(edge.width(), 28u);
  EXPECT_EQ(edge.height(), 29u);
  EXPECT_EQ(at(edge, 0, 0), page_pixel(0, 0));
  EXPECT_EQ(at(edge, 27, 28), page_pixel(27, 28));

  const resize::Rgb8& beyond = images[2];  // from (92, 62) to (126, 96)
  EXPECT_EQ(beyond.width(), 34u);
  EXPECT_EQ(beyond.height(), 34u);
  EXPECT_EQ(at(beyond, 0, 0), page_pixel(92, 62));
  EXPECT_EQ(at(beyond, 27, 27), page_pixel(119, 89));
  // Past the right and bottom edges the crop keeps its full size and is padded black, unlike the
  // left and top, which are clipped at 0.
  EXPECT_EQ(at(beyond, 28, 0), kBlack);
  EXPECT_EQ(at(beyond, 0, 28), kBlack);
  EXPECT_EQ(at(beyond, 33, 33), kBlack);

  const resize::Rgb8& empty = images[3];
  // A box of no size still gets the margin on every side: 42 to 58 by 32 to 48, 16 x 16.
  EXPECT_EQ(empty.width(), 16u);
  EXPECT_EQ(empty.height(), 16u);
  EXPECT_EQ(at(empty, 0, 0), page_pixel(42, 32));

  const resize::Rgb8& off = images[4];  // x from 0 to 18, y from 0 to 18
  // -5.5 and -3 truncate to -5 and -3, the margin takes them below 0 and they clip there; 10.9 and
  // 10.2 become 10, and 10 + 8 gives 18.
  EXPECT_EQ(off.width(), 18u);
  EXPECT_EQ(off.height(), 18u);
  EXPECT_EQ(at(off, 0, 0), page_pixel(0, 0));
}

TEST_F(ReadCall, LargeImagesAreScaledDownCropsAfterCutting) {
  const std::vector<ReadBox> sent = {ReadBox({0, 0, 900, 100}, eid(100)),
                                     ReadBox({10, 10, 20, 20}, eid(101))};
  ASSERT_TRUE(read(sent, false, page_image(1000, 500)));
  const std::vector<resize::Rgb8> images = uploaded();
  ASSERT_EQ(images.size(), 3u);
  // The 1000 x 500 page is scaled to 768 on its long side, giving 768 x 384.
  EXPECT_EQ(images[0].width(), 768u);
  EXPECT_EQ(images[0].height(), 384u);
  EXPECT_EQ(images[1].width(), 640u);  // 908 x 108 before
  // The wide crop goes down to 640 wide: 908 x 108 times 640 / 908 is 640 x 76; the small crop
  // stays as cut.
  EXPECT_EQ(images[1].height(), 76u);
  EXPECT_EQ(images[2].width(), 26u);  // at full resolution
  // The crop is cut from the full-resolution page: its corner is page pixel (2, 2), 10 minus the
  // 8-pixel margin.
  EXPECT_EQ(at(images[2], 0, 0), page_pixel(2, 2));
}

TEST_F(ReadCall, SegmentsFillTheSlotsByTheirIds) {
  // Ids count from 1; a repeated id keeps its later segment, id 0 and id 5 (past the four boxes)
  // are dropped, and slots with no segment stay empty.
  answers({{{"id", 3}, {"kind", "sfx"}, {"source", "first three"}},
           {{"id", 1}, {"kind", "dialogue"}, {"source", "one"}},
           {{"id", 3}, {"kind", "narration"}, {"source", "three"}},
           {{"id", 0}, {"kind", "dialogue"}, {"source", "none"}},
           {{"id", 5}, {"kind", "dialogue"}, {"source", "beyond"}}});
  const ReadLines expected = {ReadLine("dialogue", "one"), std::nullopt,
                              ReadLine("narration", "three"), std::nullopt};
  EXPECT_EQ(read(boxes(4)).value(), expected);
}

TEST_F(ReadCall, TheAgreementIsSentAndKeptAndChosenLinesAreTheLineScope) {
  // The agreement set for the next call is sent as agree and still recorded for the page
  // afterwards; lines = true selects the line scope.
  context_->agree_for_next_call(page_, 15);
  ASSERT_TRUE(read(boxes(1), true));
  const nlohmann::json body = service_.requests("POST", "/api/v1/read").at(0).json();
  EXPECT_EQ(body["agree"], 15);
  EXPECT_EQ(body["scope"], "line");
  EXPECT_EQ(context_->agreed(page_), 15u);
}

TEST_F(ReadCall, TheServiceSeesTheMaskedPageAndTheRegisteredHash) {
  // Without a known id the call first looks the page up by the hash of the masked image and reads
  // with the id that lookup returns.
  context_->forget_page_id(page_);
  scenes_.add_mask(page_, eid(2), 10, 10, 40, 30);
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"pageId":"p-2"})")});
  ASSERT_TRUE(read({ReadBox({15, 15, 30, 25}, eid(100))}));

  const auto lookup = service_.requests("POST", "/api/v1/page");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].json()["imageHash"], registered_hash(scenes_.snap(), page_image()));
  EXPECT_EQ(service_.requests("POST", "/api/v1/read").at(0).json()["pageId"], "p-2");

  const std::vector<resize::Rgb8> images = uploaded();
  ASSERT_EQ(images.size(), 2u);
  // The mask from (10, 10) to (40, 30) is white in the uploaded page; the crop of box 15,15 starts
  // at (7, 7), so its (10, 10) is page (17, 17), inside the mask.
  EXPECT_EQ(at(images[0], 20, 20), kWhite);
  EXPECT_EQ(at(images[0], 50, 50), page_pixel(50, 50));
  EXPECT_EQ(at(images[1], 10, 10), kWhite);  // page pixel (17, 17)
}

TEST_F(ReadCall, APageOverTheAllowanceIsNotRead) {
  context_->forget_page_id(page_);
  // A lookup answering over stops the call before any read request; the error carries the price
  // pair (1.0, true).
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"pageId":"p-2","status":"over"})")});
  auto lines = read(boxes(2));
  ASSERT_FALSE(lines);
  EXPECT_EQ(PipelineError(lines.error()).price(), (std::pair{1.0, true}));
  EXPECT_TRUE(service_.requests("POST", "/api/v1/read").empty());
}

TEST_F(ReadCall, AnExpiredPageIsRefreshedOnce) {
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"pageId":"p-fresh"})")});
  answers({{{"id", 1}, {"kind", "dialogue"}, {"source", "again"}}});
  // The old id has expired; the one the service finds the page by is good.
  service_.answer("POST", "/api/v1/read", [this](const cloud::testing::Request& r) {
    // Any id other than p-fresh gets 410 page_expired, which makes the call look the page up again
    // and retry once.
    if (r.json()["pageId"] != "p-fresh") return Reply::json(R"({"error":"page_expired"})", 410);
    return service_.ticket_reply("read");
  });

  EXPECT_EQ(read(boxes(1)).value(), ReadLines{ReadLine("dialogue", "again")});
  const auto asked = service_.requests("POST", "/api/v1/read");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].json()["pageId"], "p-1");
  EXPECT_EQ(asked[1].json()["pageId"], "p-fresh");
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").size(), 1u);
  // The refreshed id is kept in the context for later calls.
  EXPECT_EQ(context_->page_id(page_), "p-fresh");

  // A page that expires again right after its refresh is the caller's.
  service_.clear_requests();
  // Now every read expires: one retry after one lookup, and the page-expired API error is the last
  // link of the failure.
  service_.answer("POST", "/api/v1/read", {Reply::json(R"({"error":"page_expired"})", 410)});
  auto twice = read(boxes(1));
  ASSERT_FALSE(twice);
  ASSERT_TRUE(twice.error().links().back().api);
  EXPECT_TRUE(twice.error().links().back().api->is<cloud::ApiError::PageExpired>());
  EXPECT_EQ(service_.requests("POST", "/api/v1/read").size(), 2u);
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").size(), 1u);
}

TEST_F(ReadCall, WithoutAContextNothingIsSent) {
  // Dropping the override leaves no context installed, so the call fails before contacting the
  // service.
  override_.reset();
  auto lines = read(boxes(1));
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().full(), "Tovana is not set up (no context installed)");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tovana::pipeline::testing
