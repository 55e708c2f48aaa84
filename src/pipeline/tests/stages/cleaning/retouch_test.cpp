// The retouch: which regions are blocks, how crops are cut and sized for the service, how a
// redrawn crop is put back, the stored text-free image, and what each answer of the service
// leaves behind.

#include "pipeline/stages/cleaning/retouch.hpp"

#include "pipeline/images/image_decode.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/cleaning/redrawn.hpp"
#include "pipeline/stages/cleaning/text_free.hpp"
#include "pipeline/tests/service_pages.hpp"
#include "renderer/tests/hostile_images.hpp"

#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/text.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::pipeline::testing {
namespace {

namespace clean = stages::service::clean;
using stages::StageInput;
using stages::service::Note;
using ::tovana::page::PixelRect;
using Reason = pipeline::Reason;

// A page whose pixels all differ, grey or not.
resize::Rgb8 textured(std::uint32_t w, std::uint32_t h, bool grey) {
  resize::Rgb8 rgb(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // For (1, 2) the value is (7 + 26 + 2 % 11) % 256 = 35; the (x * y) % 11 term keeps each row
      // from being a plain shift of the one above.
      const auto v = static_cast<std::uint8_t>((x * 7 + y * 13 + (x * y) % 11) % 256);
      rgb.at(x, y, 0) = v;
      // Without grey, green rises by 2 per row and blue stays at 100, so the channels differ and
      // grey_page reports the page as colour.
      rgb.at(x, y, 1) = grey ? v : static_cast<std::uint8_t>(2 * y);
      rgb.at(x, y, 2) = grey ? v : 100;
    }
  return rgb;
}

// Copies the rectangle channel by channel into a new image whose (0, 0) is the rectangle's (x0,
// y0); the rectangle has to lie inside the page.
resize::Rgb8 cut(const resize::Rgb8& page, const PixelRect& r) {
  resize::Rgb8 out(r.width(), r.height());
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      for (unsigned c = 0; c < 3; ++c)
        out.at(x - r.x0, y - r.y0, c) = page.at(x, y, c);
  return out;
}

// Returns the PNG as a string, the form Reply::bytes is given below; value() throws if encoding
// fails.
std::string png_of(const resize::Rgb8& image) {
  const auto bytes = encode::png_rgb(image).value();
  return std::string(bytes.begin(), bytes.end());
}

// --- Crops ----------------------------------------------------------------------------------

TEST(RetouchCrops, AreSizedForTheService) {
  struct Case {
    std::uint32_t w, h, sent_w, sent_h;
  };
  // Enlarged sizes round up to a multiple of 16: 809.5 becomes 816, 10 x 8.0954 = 80.95 becomes
  // 96, and 8095.4 becomes 8096. Kept or shrunk sizes round down: 5000 x 0.7436 = 3718 becomes
  // 3712, and 1000 becomes 992. The first and last cases share an area of 10,000 pixels and get
  // the same factor. At 5000 x 3000 the factor 0.7436 is below the 3840 / 5000 = 0.768 that the
  // side limit alone would call for.
  const std::vector<Case> cases = {
      {100, 100, 816, 816},      // enlarged: k = 8.0954, 809.5 up to 51 x 16
      {5000, 3000, 3712, 2224},  // scaled by s = 0.7436, down to multiples of 16
      {4800, 1000, 3840, 800},   // scaled by s = 0.8 to the side limit
      {2000, 1000, 2000, 992},   // kept, rounded down to multiples of 16
      {1000, 10, 8096, 96},      // a thin crop is enlarged without the side limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean::crop_size(c.w, c.h), std::make_pair(c.sent_w, c.sent_h)) << c.w << "x" << c.h;
  }
}

TEST(RetouchCrops, GrowByHalfTheLongerSideClampedToThePage) {
  // A 40 x 10 block grows by 20 on each side.
  EXPECT_EQ(clean::crop_area({100, 100, 140, 110}, 1000, 1000), (PixelRect{80, 80, 160, 130}));
  // Near the edges the crop stops at the page.
  EXPECT_EQ(clean::crop_area({5, 3, 45, 13}, 1000, 1000), (PixelRect{0, 0, 65, 33}));
  // The 30 x 10 block grows by 15: 970 - 15 = 955 and 990 - 15 = 975 stay on the page, while 1015
  // on both far edges clamps to 1000.
  EXPECT_EQ(clean::crop_area({970, 990, 1000, 1000}, 1000, 1000),
            (PixelRect{955, 975, 1000, 1000}));
}

// The 100 x 100 area comes out at 816 x 816, like the first crop_size case. Decoding the PNG shows
// the image itself has that size, and not only the job's fields.
TEST(RetouchCrops, APreparedCropIsAPngOfTheSentSize) {
  const resize::Rgb8 page = textured(300, 200, false);
  const clean::CropJob job = clean::prepare_crop(page, {10, 20, 110, 120}).value();
  EXPECT_EQ(job.width, 816u);
  EXPECT_EQ(job.height, 816u);
  const auto decoded = images::decode(job.png).value();
  ASSERT_TRUE(std::holds_alternative<resize::Rgb8>(decoded));
  EXPECT_EQ(std::get<resize::Rgb8>(decoded).width(), 816u);
  EXPECT_EQ(std::get<resize::Rgb8>(decoded).height(), 816u);
  // An area reaching past the page is cut at the edge and still sized by the area.
  const clean::CropJob edge = clean::prepare_crop(page, {250, 150, 350, 250}).value();
  // {250, 150, 350, 250} reaches 50 past the 300 x 200 page on both axes, yet the width still
  // follows the 100 x 100 area.
  EXPECT_EQ(edge.width, 816u);
}

// None of the three areas covers a page pixel: one has zero width, one zero height, and one lies
// wholly past the 30 x 20 page. Each gives kEmptyBlock instead of a crop.
TEST(RetouchCrops, AnEmptyAreaIsRefusedRatherThanScaled) {
  const resize::Rgb8 page = textured(30, 20, false);
  for (const PixelRect& area :
       {PixelRect{5, 5, 5, 15}, PixelRect{5, 5, 15, 5}, PixelRect{40, 30, 50, 40}}) {
    auto job = clean::prepare_crop(page, area);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message(), clean::kEmptyBlock);
  }
}

// --- Put-back -------------------------------------------------------------------------------

TEST(RetouchPutBack, CopiesTheRedrawnAreaOnlyAndMakesAGreyPagesCropGrey) {
  const resize::Rgb8 page = textured(80, 60, true);
  ASSERT_TRUE(clean::grey_page(page));
  // area is the crop in page coordinates and block lies inside it; redrawn uses crop coordinates,
  // so page (x, y) is redrawn (x - 10, y - 10).
  const PixelRect area{10, 10, 50, 40};
  const PixelRect block{20, 20, 40, 30};
  // The service's crop: the page's own art around a coloured patch where the text was.
  resize::Rgb8 redrawn = cut(page, area);
  // The patch is reddish, so the result can only pass the equal-channel check below if put_back
  // turned it grey.
  for (std::uint32_t y = block.y0; y < block.y1; ++y)
    for (std::uint32_t x = block.x0; x < block.x1; ++x) {
      redrawn.at(x - area.x0, y - area.y0, 0) = 200;
      redrawn.at(x - area.x0, y - area.y0, 1) = 40;
      redrawn.at(x - area.x0, y - area.y0, 2) = 40;
    }
  // text_free starts as a copy of the page, so any change outside area shows up against page.
  resize::Rgb8 text_free = page;
  const std::vector<PixelRect> blocks = {block};
  // The final true goes with the grey page; the final false in the colour case below keeps the
  // colour.
  ASSERT_TRUE(
      clean::put_back(page, text_free, area, blocks, resize::AnyImage(redrawn), true).has_value());

  // changed counts pixels inside the area that differ from the page, and at least one must,
  // showing the patch was pasted. Outside the area every channel must match the page.
  std::size_t changed = 0;
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 80; ++x) {
      const std::uint8_t* p = &text_free.at(x, y);
      ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
      const bool inside = area.contains(x, y);
      if (!inside) {
        // page.at(x, y) reads the first channel, which equals the others on this grey page.
        ASSERT_EQ(p[0], page.at(x, y)) << x << "," << y;
      } else if (p[0] != page.at(x, y)) {
        ++changed;
      }
    }
  // (30, 25) lies in the block; 0.299 * 200 + 0.587 * 40 + 0.114 * 40 = 87.84, hence 88 with a
  // tolerance of 6.
  EXPECT_GT(changed, 0u);
  // The middle of the patch, in grey: luma of (200, 40, 40).
  EXPECT_NEAR(text_free.at(30, 25), 88, 6);

  // A page of colour keeps the colour.
  const resize::Rgb8 colour = textured(80, 60, false);
  EXPECT_FALSE(clean::grey_page(colour));
  resize::Rgb8 kept = colour;
  resize::Rgb8 crop = cut(colour, area);
  // Crop (20, 15) is page (30, 25), inside the block. It is made strongly red, and with the false
  // flag red minus green must stay above 100.
  crop.at(20, 15, 0) = 250;
  crop.at(20, 15, 1) = 0;
  ASSERT_TRUE(
      clean::put_back(colour, kept, area, blocks, resize::AnyImage(crop), false).has_value());
  EXPECT_GT(int{kept.at(30, 25, 0)} - int{kept.at(30, 25, 1)}, 100);
}

// A 20 x 20 text-free image against a 40 x 30 page is refused, and so is an empty Rgb8 as the
// redraw; both results convert to false.
TEST(RetouchPutBack, RefusesAnEmptyRedrawAndATextFreeImageOfAnotherSize) {
  const resize::Rgb8 page = textured(40, 30, false);
  resize::Rgb8 small(20, 20);
  const std::vector<PixelRect> none;
  EXPECT_FALSE(clean::put_back(page, small, {0, 0, 10, 10}, none, resize::AnyImage(page), false));
  resize::Rgb8 same = page;
  EXPECT_FALSE(
      clean::put_back(page, same, {0, 0, 10, 10}, none, resize::AnyImage(resize::Rgb8()), false));
}

// --- Redrawn bytes --------------------------------------------------------------------------

TEST(RedrawnCrops, OnlyPngJpegAndWebpOfABoundedSizeAreDecoded) {
  // One small image gives the accepted PNG and JPEG, and its first 33 PNG bytes give the oversized
  // header below.
  const resize::Rgb8 small = textured(8, 6, false);
  const auto png = encode::png_rgb(small).value();
  auto decoded = clean::decode_redrawn(png);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
  EXPECT_EQ(resize::width_of(*decoded), 8u);
  const auto jpeg = encode::jpeg(small, 90).value();
  EXPECT_TRUE(clean::decode_redrawn(jpeg).has_value());

  // The bytes begin with the GIF89a signature, which is not one of the accepted formats, so the
  // refusal is kRedrawnFormat.
  const std::string gif = "GIF89a\x08\x00\x06\x00";
  auto refused = clean::decode_redrawn(std::vector<std::uint8_t>(gif.begin(), gif.end()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), clean::kRedrawnFormat);

  // A PNG header claiming 10000 x 10000 pixels is refused before anything is allocated.
  std::vector<std::uint8_t> huge(png.begin(), png.begin() + 33);
  // 33 bytes are the 8-byte PNG signature plus the whole IHDR chunk. Offsets 16 and 20 hold its
  // big-endian width and height, both overwritten with the 10000 the comment names. No pixel data
  // follows, so the refusal rests on the header alone.
  for (std::size_t at : {16u, 20u}) {
    huge[at] = 0;
    huge[at + 1] = 0;
    huge[at + 2] = 0x27;
    huge[at + 3] = 0x10;
  }
  auto too_large = clean::decode_redrawn(huge);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            "the redrawn crop of 10000x10000 pixels is larger than a redraw may be");

  // A truncated header and a damaged JPEG.
  EXPECT_EQ(clean::decode_redrawn(std::vector<std::uint8_t>(png.begin(), png.begin() + 12))
                .error()
                .message(),
            clean::kRedrawnHeader);
  // Twelve PNG bytes stop before the IHDR width, which gives kRedrawnHeader. Four JPEG bytes must
  // fail too, though their message is not checked.
  std::vector<std::uint8_t> broken(jpeg.begin(), jpeg.begin() + 4);
  EXPECT_FALSE(clean::decode_redrawn(broken).has_value());

  // Within the redraw limit, but the data holds only the first rows: refused, not padded grey.
  auto cut = clean::decode_redrawn(renderer::testing::jpeg_claiming(4000, 4000));
  // 4000 x 4000 is within the size limit that stopped 10000 x 10000, so here the refusal comes
  // from the data being too short.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().full(),
            "failed to decode the redrawn crop: JPEG data is too short for an image of 4000x4000");
}

// --- The stored form ------------------------------------------------------------------------

TEST(TextFreeStoredForm, IsAGreyJpegOnlyWhenEveryPixelIsGrey) {
  // With every sample at 128 each pixel is grey and the stored image decodes as Grey8. A single
  // blue sample of 140 at (3, 4) is enough to make it Rgb8.
  resize::Rgb8 image(16, 8);
  for (auto& s : image.samples())
    s = 128;
  const auto grey = images::decode(clean::encode_text_free(image).value()).value();
  EXPECT_TRUE(std::holds_alternative<resize::Grey8>(grey));
  image.at(3, 4, 2) = 140;
  const auto coloured = images::decode(clean::encode_text_free(image).value()).value();
  EXPECT_TRUE(std::holds_alternative<resize::Rgb8>(coloured));
}

TEST(TextFreeStoredForm, AttributesListTheAreasAsCompactJson) {
  using Areas = std::optional<std::vector<PixelRect>>;
  // Each rectangle is written as x0, y0, x1, y1 with no spaces. An empty list still writes "[]",
  // while no list at all writes no attribute.
  const auto one = clean::text_free_attributes(Areas(std::vector<PixelRect>{{10, 20, 110, 60}}));
  EXPECT_EQ(one.value(), (std::map<std::string, std::string>{{"areas", "[[10,20,110,60]]"}}));
  const auto two = clean::text_free_attributes(
      Areas(std::vector<PixelRect>{{120, 40, 260, 300}, {30, 510, 190, 620}}));
  EXPECT_EQ(two.value().at("areas"), "[[120,40,260,300],[30,510,190,620]]");
  EXPECT_EQ(clean::text_free_attributes(Areas(std::in_place)).value().at("areas"), "[]");
  EXPECT_TRUE(clean::text_free_attributes(std::nullopt).value().empty());
  // What load_text_free reads back.
  EXPECT_EQ(stages::service::clean::parse_areas(two.value().at("areas")).value().size(), 2u);
}

// --- Blocks and the runs against the service -------------------------------------------------

class Retouch : public ServicePages {
 protected:
  // The page is 120 x 90, the size of page_ and of the stored text-free image, and is registered
  // with the context under "p1".
  void SetUp() override {
    ServicePages::SetUp();
    // now_ starts from the fixture's scenes after ServicePages::SetUp, and every change below
    // builds on it.
    now_ = scenes_.snap();
    std::optional<EntityId> page;
    change([&](scene::Edit& edit) {
      page = edit.add_page(scene::Page{"", 120.0, 90.0}, scene::Position::Last{}).value();
    });
    page_id_ = *page;
    context_->remember_page_id(page_id_, "p1");
  }

  // Each call is one edit on now_, finished into a patch and previewed, so now_ carries all
  // earlier changes. Detected edits carry the detection producer's generation; the others are user
  // edits. If finish fails, ASSERT_TRUE records a fatal failure and returns before now_ is
  // updated.
  void change(const std::function<void(scene::Edit&)>& body, bool detected = false) {
    scene::Edit edit =
        detected ? now_.edit_as(stages::generation(stages::kDetectionProducer, "tovana").value())
                 : now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }

  // A text region over the box, detected or drawn by the user, read into a line with the source
  // text and, when given, translated in "en".
  EntityId add_region(std::vector<scene::Point> points, std::optional<std::string> translation,
                      bool detected = true, std::string source = "") {
    std::optional<EntityId> region;
    // The region and its line come from two edits. Only the first can carry the detection stamp;
    // the line, its source text and its translation are written as user edits.
    change(
        [&](scene::Edit& edit) {
          const scene::Geometry geometry{scene::Origin::user(), std::move(points)};
          region = edit.add_analysis_region(page_id_, scene::Position::Last{}, geometry,
                                            std::nullopt, scene::RegionForm::Text)
                       .value();
        },
        detected);
    change([&](scene::Edit& edit) {
      const EntityId line = edit.add_text_content(page_id_, scene::Position::Last{}).value();
      EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), line, *region));
      if (!source.empty()) {
        EXPECT_TRUE(
            edit.set(line, scene::SourceText{{source, scene::Origin::user()}, std::nullopt}));
      }
      // Without a translation no text layer is added, and such a detected region gives no block,
      // as OnlyTextOnTheArtBecomesABlock shows.
      if (translation) {
        const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Point,
                                       std::nullopt};
        const auto tag = scene::LanguageTag::create("en").value();
        const EntityId layer =
            edit.add_text_layer(page_id_, tag, scene::Position::Last{}, line, layout).value();
        EXPECT_TRUE(
            edit.set(layer, scene::Translation{{*translation, scene::Origin::user()}, tag}));
      }
    });
    return *region;
  }

  // A stored text-free image of the page's size, black, with the attribute when given.
  void add_text_free(std::optional<std::string> areas) {
    change([&](scene::Edit& edit) {
      // The stored image is all zero, so pixels kept from it (0) can be told apart from pasted
      // page art.
      const auto png = encode::png_grey(resize::Grey8(120, 90)).value();
      scene::AssetMetadata metadata;
      metadata.width = 120;
      metadata.height = 90;
      // The areas attribute is written only when areas is given.
      if (areas) metadata.attributes[std::string(clean::kAreasAttribute)] = *areas;
      EXPECT_TRUE(edit.set_asset(page_id_,
                                 scene::AssetRole::create(scene::AssetRole::kTextFree).value(),
                                 scene::AssetInput::create(png, "image/png", metadata))
                      .has_value());
    });
  }

  StageInput input(std::vector<EntityId> chosen, bool with_request = true) {
    // Each input gets a new image cache of its own.
    StageInput in(now_, page_id_, std::make_shared<images::ImageCache>(), "en");
    if (with_request) {
      // Every (done, total) report is appended to progress_, and tests compare the whole sequence.
      auto progress = std::make_shared<const std::function<void(std::size_t, std::size_t)>>(
          [this](std::size_t done, std::size_t total) { progress_.emplace_back(done, total); });
      in.retouch = request::Retouch(page_id_, std::move(chosen), progress);
    }
    return in;
  }

  // Only the first member of what drive returns, the stage's result, is kept.
  tl::expected<std::optional<::tovana::page::clean::TextFree>, ErrorChain> run(
      const StageInput& in) {
    return drive(clean::retouch(in, source_)).first;
  }

  std::vector<clean::Block> blocks_of(const StageInput& in) {
    return rt_.block_on(clean::blocks(in, *source_)).value();
  }

  // Hands out redraw tasks t1, t2, ... in order.
  void redraws() {
    // count is shared through the pointer, so all copies of the handler number from one counter:
    // the first POST gets t1 and the second t2.
    auto count = std::make_shared<int>(0);
    service_.answer("POST", "/api/v1/redraw", [this, count](const cloud::testing::Request&) {
      ++*count;
      return service_.ticket_reply("redraw",
                                   {{"id", "t" + std::to_string(*count)}, {"credits", 1}});
    });
    service_.answer("POST", "/tickets/redraw", {Reply::json(R"({"queued":true})")});
  }

  // The redraw of a block: the page's art in the crop with the block's area painted white.
  Reply redrawn(const PixelRect& block) const {
    // The area is the one crop_area gives for the block on the 120 x 90 page. Block pixels move
    // into crop coordinates by subtracting the area's corner.
    const PixelRect area = clean::crop_area(block, 120, 90);
    resize::Rgb8 crop = cut(page_, area);
    for (std::uint32_t y = block.y0; y < block.y1; ++y)
      for (std::uint32_t x = block.x0; x < block.x1; ++x)
        for (unsigned c = 0; c < 3; ++c)
          crop.at(x - area.x0, y - area.y0, c) = 255;
    return Reply::bytes(png_of(crop), "image/png");
  }

  // Counts every redraw POST, including those answered with 402.
  std::size_t redraws_started() const { return service_.requests("POST", "/api/v1/redraw").size(); }

  Note note(const EntityId& region, Reason reason, std::string detail) const {
    return Note{page_id_, region, reason, std::move(detail)};
  }

  // now_ and page_id_ get their real values in SetUp.
  scene::Snapshot now_ = scenes_.snap();
  EntityId page_id_ = eid(1);
  // The stage reads page_ as its source, and redrawn() cuts its crops from the same pixels, so
  // pasted art matches the page outside each block.
  const resize::Rgb8 page_ = textured(120, 90, false);
  const images::SharedImage source_ = std::make_shared<const resize::AnyImage>(page_);
  std::vector<std::pair<std::size_t, std::size_t>> progress_;
};

// The automatic block of a region over (10, 10, 40, 20): its grown pixel box.
const PixelRect kFirst{2, 2, 48, 28};
// Both boxes are their region grown by 8 on every side: 10 - 8 = 2, 40 + 8 = 48, and 60 - 8 = 52,
// 90 + 8 = 98.
const PixelRect kSecond{52, 2, 98, 28};

TEST_F(Retouch, OnlyTextOnTheArtBecomesABlock) {
  // The source text is padded with spaces, and the expected block holds it trimmed.
  const EntityId on_art = add_region(box(10, 10, 40, 20), "HI", true, "  こんにちは ");
  add_region(box(60, 10, 90, 20), std::nullopt);  // untranslated: left as it is
  // A user-drawn region becomes a block without a translation, unlike the untranslated detected
  // region above it.
  const EntityId drawn = add_region(box(10, 50, 40, 60), std::nullopt, false);
  const std::vector<clean::Block> found = blocks_of(input({}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], clean::Block("こんにちは", on_art, kFirst, false));
  // A drawn region's block is its own box.
  EXPECT_EQ(found[1], clean::Block("", drawn, (PixelRect{10, 50, 40, 60}), false));

  // On a plain page the same regions are filled locally and give no block.
  resize::Rgb8 white(120, 90);
  for (auto& s : white.samples())
    s = 255;
  const StageInput in = input({});
  // Here blocks takes the all-white image as its source instead of the fixture's page_.
  EXPECT_TRUE(rt_.block_on(clean::blocks(in, resize::AnyImage(white))).value().empty());
}

TEST_F(Retouch, ABlockCameBackIsPutIntoTheTextFreeImage) {
  const EntityId first = add_region(box(10, 10, 40, 20), "HI");
  redraws();
  // The answer is the page's crop around kFirst with the block painted white.
  service_.answer("GET", "/api/v1/redraw/t1", {redrawn(kFirst)});
  // One slot is all a redraw needs: the client's own, for the whole redraw.
  const cloud::Client client = rt_.block_on(context_->client());
  client.limiter()->set_setting(1);

  const StageInput in = input({first});
  auto result = run(in);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  ASSERT_TRUE(result->has_value());
  const ::tovana::page::clean::TextFree& text_free = **result;
  // areas lists the blocks put back, here kFirst alone.
  EXPECT_EQ(text_free.areas, (std::optional<std::vector<PixelRect>>({kFirst})));
  // The block is white now; the page beyond the crop is as it was.
  EXPECT_GT(text_free.image.at(25, 15, 1), 240);
  // (100, 80) and (75, 60) lie outside the crop (0, 0, 71, 51), so they keep the page's values.
  EXPECT_EQ(text_free.image.at(100, 80, 0), page_.at(100, 80, 0));
  EXPECT_EQ(text_free.image.at(75, 60, 1), page_.at(75, 60, 1));

  const auto started = service_.requests("POST", "/api/v1/redraw");
  // kFirst is 46 wide and grows by 23: 2 - 23 clamps to 0, 48 + 23 = 71 and 28 + 23 = 51. The 71 x
  // 51 crop is enlarged and rounded up to 960 x 688, both multiples of 16.
  ASSERT_EQ(started.size(), 1u);
  // The crop (0, 0, 71, 51), enlarged.
  EXPECT_EQ(started[0].json()["size"], "960x688");
  // Progress is reported once before the block (0 of 1) and once after it (1 of 1).
  EXPECT_EQ(progress_, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}}));
  EXPECT_TRUE(context_->take_notes().empty());
  // After the run the single limiter slot is free again.
  EXPECT_EQ(client.limiter()->state().in_use, 0u);
}

TEST_F(Retouch, TheStoredTextFreeImageMarksBlocksAndIsWhatTheRedrawGoesInto) {
  add_region(box(10, 10, 40, 20), "A");
  const EntityId second = add_region(box(60, 10, 90, 20), "B");
  // The stored area covers kFirst {2, 2, 48, 28} fully, so that block counts as retouched.
  // kSecond, starting at x = 52, reaches into the area only through columns 52 to 59.
  add_text_free("[[0,0,60,40]]");
  const std::vector<clean::Block> found = blocks_of(input({}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].retouched);
  // Only 8 of its 46 columns lie in the redrawn area.
  EXPECT_FALSE(found[1].retouched);

  redraws();
  service_.answer("GET", "/api/v1/redraw/t1", {redrawn(kSecond)});
  const StageInput in = input({second});
  auto result = run(in);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  ASSERT_TRUE(result->has_value());
  // The new areas are the stored list followed by the block put back in this run.
  EXPECT_EQ((*result)->areas,
            (std::optional<std::vector<PixelRect>>({PixelRect{0, 0, 60, 40}, kSecond})));
  // Beyond the crop the stored image stays; inside it the page's redrawn art is pasted.
  EXPECT_EQ((*result)->image.at(10, 80, 0), 0);
  // (75, 15) is inside kSecond and was painted white by the redraw. (10, 80) lies outside its crop
  // (29, 0, 120, 51), so it keeps the stored black.
  EXPECT_GT((*result)->image.at(75, 15, 1), 240);
}

TEST_F(Retouch, FailedBlocksAreNotedAsRefundedOrSpent) {
  const EntityId first = add_region(box(10, 10, 40, 20), "A");
  const EntityId second = add_region(box(60, 10, 90, 20), "B");
  const EntityId third = add_region(box(10, 50, 40, 60), "C");
  redraws();
  // t1 fails with a refund, t2 fails without one, and t3 answers HTTP 400. In the notes below, t1
  // and t3 are noted as refunded and t2 as used.
  service_.answer("GET", "/api/v1/redraw/t1",
                  {Reply::json(R"({"error":"could not redraw","refunded":true})")});
  service_.answer("GET", "/api/v1/redraw/t2",
                  {Reply::json(R"({"error":"no answer","refunded":false})")});
  service_.answer("GET", "/api/v1/redraw/t3", {Reply::json(R"({"error":"x"})", 400)});

  const StageInput in = input({first, second, third});
  auto result = run(in);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  // When every block fails, the run still succeeds, but it yields no text-free image.
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(context_->take_notes(),
            (std::vector<Note>{
                note(first, Reason::block_refunded, "the retouch failed: could not redraw"),
                note(second, Reason::block_used, "the retouch took too long: no answer"),
                note(third, Reason::block_refunded,
                     "the retouch failed: " +
                         cloud::ApiError::from_body(400, R"({"error":"x"})").message())}));
  // Each failure is also logged under kCropFailed with its error and refund flag.
  const auto warned = capture_->with_message(clean::kCropFailed);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0].field("error"), "could not redraw");
  EXPECT_EQ(warned[0].field("refunded"), "true");
  EXPECT_EQ(warned[1].field("refunded"), "false");
  // Progress still reaches 3 of 3 although no block came back.
  EXPECT_EQ(progress_.back(), std::make_pair(std::size_t{3}, std::size_t{3}));
}

TEST_F(Retouch, RunningOutOfCreditsAfterABlockCameBackKeepsThatBlock) {
  const EntityId first = add_region(box(10, 10, 40, 20), "A");
  const EntityId second = add_region(box(60, 10, 90, 20), "B");
  const EntityId third = add_region(box(10, 50, 40, 60), "C");
  // The first POST gets ticket t1, and every later POST is refused with 402 insufficient_credits.
  auto count = std::make_shared<int>(0);
  service_.answer("POST", "/api/v1/redraw", [this, count](const cloud::testing::Request&) {
    if (++*count > 1) return Reply::json(R"({"error":"insufficient_credits"})", 402);
    return service_.ticket_reply("redraw", {{"id", "t1"}, {"credits", 1}});
  });
  service_.answer("POST", "/tickets/redraw", {Reply::json(R"({"queued":true})")});
  service_.answer("GET", "/api/v1/redraw/t1", {redrawn(kFirst)});

  const StageInput in = input({first, second, third});
  auto result = run(in);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  ASSERT_TRUE(result->has_value());
  // The block that came back before the credits ran out still goes into the result.
  EXPECT_EQ((*result)->areas, (std::optional<std::vector<PixelRect>>({kFirst})));
  const std::string credits = cloud::ApiError(cloud::ApiError::InsufficientCredits{}).message();
  // The refused block and the one never sent are both noted as refunded, with the credits message.
  EXPECT_EQ(context_->take_notes(),
            (std::vector<Note>{note(second, Reason::block_refunded, credits),
                               note(third, Reason::block_refunded, credits)}));
  // Nothing is sent for the third block.
  EXPECT_EQ(redraws_started(), 2u);
  EXPECT_EQ(progress_.back(), std::make_pair(std::size_t{3}, std::size_t{3}));
}

TEST_F(Retouch, RunningOutOfCreditsBeforeAnythingCameBackFails) {
  const EntityId first = add_region(box(10, 10, 40, 20), "A");
  const EntityId second = add_region(box(60, 10, 90, 20), "B");
  // Every POST is refused with 402, so no block ever comes back.
  service_.answer("POST", "/api/v1/redraw",
                  {Reply::json(R"({"error":"insufficient_credits"})", 402)});
  const StageInput in = input({first, second});
  auto result = run(in);
  // With nothing back, running out of credits fails the whole stage with a credits error instead
  // of noting each block.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(PipelineError(result.error()).credits());
  EXPECT_EQ(redraws_started(), 1u);
  EXPECT_TRUE(context_->take_notes().empty());
}

TEST_F(Retouch, TheRequestMustNameBlocksStillOnThePage) {
  const EntityId first = add_region(box(10, 10, 40, 20), "A");
  const EntityId untranslated = add_region(box(60, 10, 90, 20), std::nullopt);
  struct Case {
    StageInput in;
    std::string_view error;
  };
  // Each case fails before any request reaches the service. No retouch request gives
  // kNothingToRetouch and an empty choice gives kNoBlockChosen. An id that is no block, such as an
  // untranslated detected region or an unknown entity, gives kBlockGone.
  const std::vector<Case> cases = {
      {input({}, false), clean::kNothingToRetouch},
      {input({}), clean::kNoBlockChosen},
      {input({first, untranslated}), clean::kBlockGone},
      {input({first, eid(99)}), clean::kBlockGone},
  };
  for (const Case& c : cases) {
    auto result = run(c.in);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Retouch, ABlockWithoutAreaIsNotedAndNothingIsSentForIt) {
  // A drawn region of no width, on the art: its block covers no pixel.
  const EntityId flat = add_region(box(50, 40, 50, 60), std::nullopt, false);
  const EntityId first = add_region(box(10, 10, 40, 20), "A");
  redraws();
  service_.answer("GET", "/api/v1/redraw/t1", {redrawn(kFirst)});

  // flat is listed first, and after noting it the run goes on to first.
  const StageInput in = input({flat, first});
  auto result = run(in);
  ASSERT_TRUE(result.has_value()) << result.error().full();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->areas, (std::optional<std::vector<PixelRect>>({kFirst})));
  EXPECT_EQ(context_->take_notes(),
            (std::vector<Note>{note(flat, Reason::no_area, std::string(clean::kEmptyBlock))}));
  EXPECT_EQ(redraws_started(), 1u);
  // The flat block counts toward the total of 2 and advances the progress, though nothing is sent
  // for it.
  EXPECT_EQ(progress_, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST_F(Retouch, AnOversizedRedrawEndsTheRetouch) {
  const EntityId first = add_region(box(10, 10, 40, 20), "A");
  redraws();
  // The header is made to claim 10000 x 10000 the same way as in
  // OnlyPngJpegAndWebpOfABoundedSizeAreDecoded.
  std::string huge = png_of(textured(4, 4, false)).substr(0, 33);
  for (std::size_t at : {16u, 20u}) {
    huge[at] = 0;
    huge[at + 1] = 0;
    huge[at + 2] = '\x27';
    huge[at + 3] = '\x10';
  }
  service_.answer("GET", "/api/v1/redraw/t1", {Reply::bytes(huge, "image/png")});
  const StageInput in = input({first});
  auto result = run(in);
  // A failed redraw becomes a note, but an oversized one fails the whole run.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "the redrawn crop of 10000x10000 pixels is larger than a redraw may be");
}

}  // namespace
}  // namespace tovana::pipeline::testing
