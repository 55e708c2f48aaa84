/*
 * Checks that a prepared frame manifest's validate() reports one specific Invalid message for each
 * rule it enforces, and that rules are checked in a fixed order. Each test starts from a fresh
 * copy of the fixture's sample manifest or bundle and makes one targeted change. The helper
 * accessors reach into that sample by fixed layer and command indices, so they depend on the
 * sample's shape. The file also covers surface limits, canonical raster tiling, resource
 * construction and content-id checks, bundle manifests and resource packets, and the display text
 * of each error kind.
 */
#include "rasterizer/prepared.hpp"
#include "rasterizer/tests/fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tovana::rasterizer {
namespace {

using testing::bytes_of;
using testing::sample_bundle;
using testing::sample_manifest;

// Each constant comes in double and float form so that every assignment below matches its field's
// type. This puts NaN or infinity into the field without a narrowing conversion.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Layer 0 of the sample is the raster layer; layer 1 the text layer with a glyph run and two
// paths.
PreparedRaster& raster(PreparedFrameManifest& m) {
  // std::get throws if layer 0 no longer holds a PreparedRaster. The rule that changes a layer's
  // kind changes only the kind field and leaves the content, so these accessors keep working after
  // every breaking change.
  return std::get<PreparedRaster>(m.frame.layers[0].content);
}
PreparedLayer& text(PreparedFrameManifest& m) {
  return m.frame.layers[1];
}
PreparedScene& scene(PreparedFrameManifest& m) {
  return std::get<PreparedScene>(text(m).content);
}
PreparedGlyphRun& run(PreparedFrameManifest& m) {
  // The glyph run sits at command 0 and the two paths at commands 1 and 2, so path(m, n) accepts
  // only n of 0 or 1.
  return std::get<PreparedGlyphRun>(scene(m).commands[0]);
}
PreparedPath& path(PreparedFrameManifest& m, std::size_t n) {
  return std::get<PreparedPath>(scene(m).commands[1 + n]);
}

// Returns "ok" on success and otherwise the error's detail text. A non-Invalid error kind records
// a non-fatal failure, but its detail is still returned so the message comparison can also report
// it.
std::string validation_message(const PreparedFrameManifest& m) {
  auto result = m.validate();
  if (result) return "ok";
  EXPECT_EQ(result.error().kind(), Error::Kind::Invalid);
  return result.error().detail();
}

// breaks mutates a fresh sample so that exactly the rule named by message fails. No other rule
// checked earlier may fail as a side effect.
struct Rule {
  const char* message;
  std::function<void(PreparedFrameManifest&)> breaks;
};

// Every rule of the manifest, in the order the validation checks them.
const std::vector<Rule>& rules_in_check_order() {
  // Built once on first use. The vector's order must match validate()'s check order, because
  // FirstFailureInCheckOrderWins applies later rules together with earlier ones.
  static const std::vector<Rule> rules = {
      {"invalid prepared surface 1500x32769", [](auto& m) { m.frame.height = 32769; }},
      {"frame normalization contains a non-finite value",
       [](auto& m) { m.frame.normalization[4] = kNaN; }},
      {"invalid prepared surface 32769x1",
       [](auto& m) {
         // The resource reference's raster size goes through the same surface-limit check as the
         // frame, so its message has the same format. It is reported only after the frame's own
         // checks pass.
         m.resources[0].raster_size = {32769, 1};
       }},
      {"encoded raster resource reference is empty",
       [](auto& m) { m.resources[0].byte_length = 0; }},
      {"font resource reference is empty", [](auto& m) { m.resources[1].byte_length = 0; }},
      {"prepared frame manifest repeats a resource id",
       [](auto& m) { m.resources.push_back(m.resources[0]); }},
      {"invalid prepared surface 40000x2100", [](auto& m) { raster(m).width = 40000; }},
      {"raster references a missing encoded source resource",
       [](auto& m) { raster(m).source = ResourceId::for_font(bytes_of("elsewhere")); }},
      {"encoded raster source dimensions do not match the raster",
       [](auto& m) { raster(m).width = 1499; }},
      {"raster tile count does not cover the image", [](auto& m) { raster(m).tiles.pop_back(); }},
      {"raster tiles are not in canonical order",
       [](auto& m) { std::swap(raster(m).tiles[0], raster(m).tiles[1]); }},
      {"prepared frame repeats a layer id", [](auto& m) { text(m).id = m.frame.layers[0].id; }},
      {"layer geometry is invalid", [](auto& m) { text(m).geometry.resize(2); }},
      {"layer bounds is invalid", [](auto& m) { text(m).bounds.width = -1; }},
      {"layer local bounds is invalid", [](auto& m) { text(m).local_bounds.x = kInff; }},
      {"layer placement contains a non-finite value", [](auto& m) { text(m).placement[0] = kNaN; }},
      {"layer opacity is outside zero through one", [](auto& m) { text(m).opacity = 1.0000001f; }},
      {"layer element frame is invalid", [](auto& m) { text(m).element_frame->width = 0; }},
      {"prepared layer kind and content do not match",
       [](auto& m) { text(m).kind = PreparedLayerKind::Raster; }},
      {"glyph run references a missing font resource",
       [](auto& m) { run(m).font = ResourceId::for_font(bytes_of("another font")); }},
      {"glyph run font size is invalid", [](auto& m) { run(m).font_size = 0; }},
      {"glyph run transform contains a non-finite value",
       [](auto& m) { run(m).transform[5] = kInf; }},
      {"glyph transform contains a non-finite value",
       [](auto& m) { (*run(m).glyph_transform)[2] = kNaN; }},
      {"glyph embolden strength is invalid", [](auto& m) { run(m).embolden[1] = -0.1f; }},
      {"glyph run contains a non-finite position", [](auto& m) { run(m).glyphs[1].x = kNaNf; }},
      {"path transform contains a non-finite value",
       [](auto& m) { path(m, 0).transform[0] = kNaN; }},
      {"prepared path is empty", [](auto& m) { path(m, 0).elements.clear(); }},
      {"prepared path contains a non-finite point",
       [](auto& m) { path(m, 1).elements[3] = CurveTo{8, 6, 2, kInf, 0, 4}; }},
      {"prepared frame manifest contains unreferenced resources",
       [](auto& m) {
         // The extra reference has a fresh id and a nonzero byte length, so neither the
         // duplicate-id rule nor the empty-reference rule fires before the unreferenced-resource
         // rule.
         m.resources.push_back({ResourceId::for_font(bytes_of("unused")), std::nullopt, 9});
       }},
  };
  return rules;
}

// The untouched fixture must pass. Every other case depends on it being valid apart from the one
// change a case makes.
TEST(ManifestValidation, SampleIsValid) {
  EXPECT_EQ(validation_message(sample_manifest()), "ok");
}

// Each rule is broken alone on its own copy, so this checks every message independently of the
// others.
TEST(ManifestValidation, EachRuleReportsItsMessage) {
  for (const Rule& rule : rules_in_check_order()) {
    PreparedFrameManifest m = sample_manifest();
    rule.breaks(m);
    EXPECT_EQ(validation_message(m), rule.message);
  }
}

// Rule i is broken together with every rule checked after it: the first failure must win.
TEST(ManifestValidation, FirstFailureInCheckOrderWins) {
  const auto& rules = rules_in_check_order();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    PreparedFrameManifest m = sample_manifest();
    // `j-- > i` compares before decrementing, so j runs from size-1 down to i, and rule i is
    // applied last. When two rules touch one field, the earlier-checked rule's value is the one
    // that stays. For example, at i = 6 the width is first set to 1499 (by j = 8) and then to
    // 40000, so the surface message is expected.
    for (std::size_t j = rules.size(); j-- > i;)
      rules[j].breaks(m);
    EXPECT_EQ(validation_message(m), rules[i].message) << "with rules " << i << " and later";
  }
}

// Probes boundaries that the rule table leaves open. Opacity's limits 0 and 1 are inclusive and
// NaN is rejected. Optional fields may be absent. A resource id of the wrong kind counts as
// missing. The surface limit accepts 32768x8192 but not one row more.
TEST(ManifestValidation, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(PreparedFrameManifest&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"opacity NaN", [](auto& m) { text(m).opacity = kNaNf; },
       "layer opacity is outside zero through one"},
      {"opacity 0", [](auto& m) { text(m).opacity = 0; }, "ok"},
      {"opacity 1", [](auto& m) { text(m).opacity = 1; }, "ok"},
      {"opacity below 0", [](auto& m) { text(m).opacity = -0.001f; },
       "layer opacity is outside zero through one"},
      {"element frame with negative x", [](auto& m) { text(m).element_frame->x = -40; }, "ok"},
      {"element frame angle NaN", [](auto& m) { text(m).element_frame->angle_degrees = kNaNf; },
       "layer element frame is invalid"},
      {"no element frame", [](auto& m) { text(m).element_frame.reset(); }, "ok"},
      {"geometry with a non-finite point", [](auto& m) { text(m).geometry[2].y = kInf; },
       "layer geometry is invalid"},
      {"glyph run naming the encoded raster", [](auto& m) { run(m).font = raster(m).source; },
       "glyph run references a missing font resource"},
      {"raster naming the font", [](auto& m) { raster(m).source = run(m).font; },
       "raster references a missing encoded source resource"},
      {"layer naming an unlisted id", [](auto& m) { m.resources.erase(m.resources.begin()); },
       "raster references a missing encoded source resource"},
      {"negative zero embolden",
       [](auto& m) {
         // The test expects negative zero to pass, so the embolden check must treat -0.0 like 0
         // rather than looking at the sign.
         run(m).embolden = {-0.0f, 0};
       },
       "ok"},
      {"glyph transform absent", [](auto& m) { run(m).glyph_transform.reset(); }, "ok"},
      {"frame 32768x8192",
       [](auto& m) {
         m.frame.width = 32768;
         m.frame.height = 8192;
       },
       "ok"},
      {"frame 32768x8193",
       [](auto& m) {
         m.frame.width = 32768;
         m.frame.height = 8193;
       },
       "invalid prepared surface 32768x8193"},
      {"frame 0x10",
       [](auto& m) {
         m.frame.width = 0;
         m.frame.height = 10;
       },
       "invalid prepared surface 0x10"},
      {"frame 32769x1",
       [](auto& m) {
         m.frame.width = 32769;
         m.frame.height = 1;
       },
       "invalid prepared surface 32769x1"},
      {"no layers and no resources",
       [](auto& m) {
         // With no layers nothing references a resource, and with no resources nothing is
         // unreferenced, so the empty manifest passes every rule.
         m.frame.layers.clear();
         m.resources.clear();
       },
       "ok"},
      {"a resource the layers do not use", [](auto& m) { m.frame.layers.pop_back(); },
       "prepared frame manifest contains unreferenced resources"},
  };
  for (const Case& c : cases) {
    PreparedFrameManifest m = sample_manifest();
    c.change(m);
    EXPECT_EQ(validation_message(m), c.expected) << c.name;
  }
}

TEST(ElementFrame, WidthAndHeightMustBePositive) {
  // Negative position values are accepted; a zero or negative size, or a non-finite coordinate,
  // makes the frame invalid.
  EXPECT_TRUE((PreparedElementFrame{-5, -5, 1, 1, 0}.is_valid()));
  EXPECT_FALSE((PreparedElementFrame{0, 0, 0, 1, 0}.is_valid()));
  EXPECT_FALSE((PreparedElementFrame{0, 0, 1, -1, 0}.is_valid()));
  EXPECT_FALSE((PreparedElementFrame{kInff, 0, 1, 1, 0}.is_valid()));
}

TEST(Surface, Limits) {
  struct Case {
    std::uint32_t width, height;
    bool valid;
  };
  // Each side must lie in 1..32768, and the area is capped as well. 32768x8192 and 16384x16384 are
  // both 2^28 pixels and pass, while 32768x8193 and 16385x16384 exceed that area. The 4294967295
  // case checks that a huge width is rejected rather than wrapping.
  const Case cases[] = {{1, 1, true},           {32768, 8192, true},   {16384, 16384, true},
                        {32768, 8193, false},   {16385, 16384, false}, {0, 10, false},
                        {10, 0, false},         {32769, 1, false},     {1, 32769, false},
                        {4294967295u, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_surface(c.width, c.height), c.valid) << c.width << "x" << c.height;
  }
}

TEST(Tiling, CanonicalTiles) {
  using T = PreparedRasterTile;
  // Tiles are at most 1024 square and are listed row by row from the top. The last four values are
  // 1 exactly on the sides that face a neighbouring tile. For 1025x1, the first tile is padded
  // only toward the 1-pixel tile to its right, and that tile only back toward it.
  EXPECT_EQ(canonical_tiles(1024, 1024), (std::vector<T>{{0, 0, 1024, 1024, 0, 0, 0, 0}}));
  EXPECT_EQ(canonical_tiles(1025, 1),
            (std::vector<T>{{0, 0, 1024, 1, 0, 0, 1, 0}, {1024, 0, 1, 1, 1, 0, 0, 0}}));
  // Three columns and two rows, row by row from the top.
  auto tiles = canonical_tiles(2049, 1025);
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(tiles[1], (T{1024, 0, 1024, 1024, 1, 0, 1, 1}));
  EXPECT_EQ(tiles[3], (T{0, 1024, 1024, 1, 0, 1, 1, 0}));
  EXPECT_EQ(tiles[5], (T{2048, 1024, 1, 1, 1, 1, 0, 0}));
}

TEST(Tiling, ValidationAcceptsOnlyTheCanonicalTiling) {
  PreparedFrameManifest m = sample_manifest();
  // A tile that differs from canonical_tiles in a single padding value is reported as an ordering
  // error, because validation compares against the canonical list itself.
  raster(m).tiles[2].pad_right = 0;
  EXPECT_EQ(validation_message(m), "raster tiles are not in canonical order");
  m = sample_manifest();
  // A duplicated tile changes the count, which is checked before the order, so the count message
  // wins.
  raster(m).tiles.push_back(raster(m).tiles.back());
  EXPECT_EQ(validation_message(m), "raster tile count does not cover the image");
}

TEST(ResourceValidation, Rules) {
  // The factory returns tl::expected, because a resource that breaks a rule cannot be constructed
  // at all.
  auto raster = [](std::uint32_t w, std::uint32_t h, std::string media, std::string bytes) {
    return PreparedResource::encoded_raster(w, h, std::move(media),
                                            SharedBytes::adopt(bytes_of(bytes)));
  };
  struct Case {
    const char* name;
    tl::expected<PreparedResource, Error> resource;
    const char* expected;
  };
  // The expected messages show the factory's check order: surface limits, then empty bytes, then
  // media type. A media type must contain a slash, must contain no zero byte, and must be under
  // 256 bytes. "image/" plus 249 bytes is 255 and passes, while plus 250 is 256 and fails.
  const Case cases[] = {
      {"0x10", raster(0, 10, "image/png", "x"), "invalid prepared surface 0x10"},
      {"bad surface before empty bytes", raster(32769, 1, "image/png", ""),
       "invalid prepared surface 32769x1"},
      {"empty bytes", raster(1, 1, "image/png", ""), "encoded raster resource is empty"},
      {"empty before media type", raster(1, 1, "image", ""), "encoded raster resource is empty"},
      {"no slash", raster(1, 1, "image", "x"), "encoded raster media type is invalid"},
      {"empty media type", raster(1, 1, "", "x"), "encoded raster media type is invalid"},
      {"zero byte", raster(1, 1, std::string("image/p\0ng", 10), "x"),
       "encoded raster media type is invalid"},
      {"255 bytes", raster(1, 1, "image/" + std::string(249, 'x'), "x"), "ok"},
      {"256 bytes", raster(1, 1, "image/" + std::string(250, 'x'), "x"),
       "encoded raster media type is invalid"},
  };
  for (const Case& c : cases) {
    if (std::string(c.expected) == "ok") {
      EXPECT_TRUE(c.resource) << c.name;
    } else {
      ASSERT_FALSE(c.resource) << c.name;
      EXPECT_EQ(c.resource.error().detail(), c.expected) << c.name;
    }
  }

  // Checks an already-built resource through validate(), which recomputes its content id.
  auto check = [](const PreparedResource& r) {
    auto result = r.validate();
    return result ? std::string("ok") : result.error().detail();
  };
  EXPECT_EQ(check(PreparedResource::font(bytes_of("a"))), "ok");
  EXPECT_EQ(check(PreparedResource::font({})), "font resource is empty");
  PreparedEncodedRaster image =
      std::get<PreparedEncodedRaster>(testing::png_resource(4, 4).value());
  // Changing only the height after construction breaks the content-id match, so the id also covers
  // the declared dimensions and not just the bytes.
  image.height = 5;
  EXPECT_EQ(check(image), "encoded raster resource content id does not match");
}

TEST(ResourceValidation, ChangedFontBytesNoLongerMatchTheirId) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(bytes_of("font"));
  // The font views the owner's storage rather than copying it, which is why flipping a bit below
  // is seen by the next validate().
  PreparedResource font = PreparedResource::font_shared(SharedBytes(owner, *owner));
  ASSERT_TRUE(font.validate());
  (*owner)[1] ^= 0x01;
  auto result = font.validate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "invalid rasterizer input: font resource content id does not match");
}

// The manifest lists each resource as its id, its raster size (nullopt for a font) and its byte
// length, in bundle order. Dropping the font makes manifest() fail with the same message that
// validate() gives.
TEST(Bundle, ManifestReferencesEveryResource) {
  PreparedFrameBundle bundle = sample_bundle();
  auto manifest = bundle.manifest();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->frame, bundle.frame);
  ASSERT_EQ(manifest->resources.size(), 2u);
  EXPECT_EQ(manifest->resources[0],
            (PreparedResourceRef{bundle.resources[0].id(), RasterSize{1500, 2100},
                                 bundle.resources[0].bytes().size()}));
  EXPECT_EQ(manifest->resources[1], (PreparedResourceRef{bundle.resources[1].id(), std::nullopt,
                                                         bundle.resources[1].bytes().size()}));

  bundle.resources.pop_back();
  auto missing = bundle.manifest();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "glyph run references a missing font resource");
}

TEST(Bundle, ResourcePackets) {
  PreparedFrameBundle bundle = sample_bundle();
  auto packet = bundle.resource_packet(bundle.resources[1].id());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->resource(), bundle.resources[1]);
  // The packet shares the bundle's byte storage instead of holding a copy.
  EXPECT_TRUE(packet->resource().bytes().shares_with(bundle.resources[1].bytes()));

  const ResourceId unknown = ResourceId::for_font(bytes_of("not in the frame"));
  auto none = bundle.resource_packet(unknown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "invalid rasterizer input: prepared frame has no resource " + unknown.to_string());

  // The packet's resource is validated on the way out.
  PreparedFont broken{ResourceId::for_font(bytes_of("x")), SharedBytes::adopt(bytes_of("y"))};
  bundle.resources.push_back(broken);
  auto refused = bundle.resource_packet(broken.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "font resource content id does not match");
}

// Each error kind adds its own fixed prefix. Decode and encode errors keep the codec error as
// source(), while Invalid errors have none.
TEST(ErrorText, DisplayTexts) {
  EXPECT_EQ(Error::invalid("x").message(), "invalid rasterizer input: x");
  EXPECT_EQ(Error::backend("device lost").message(), "rasterizer backend failed: device lost");
  EXPECT_EQ(Error::unsupported_manifest_version(5).message(),
            "unsupported prepared frame manifest version 5");
  EXPECT_EQ(Error::unsupported_resource_version(65535).message(),
            "unsupported prepared resource version 65535");
  const Error decode = Error::decode(compact::CodecError::end_of_input());
  EXPECT_EQ(decode.message(), "failed to decode prepared frame packet");
  EXPECT_EQ(decode.source(), "the input ends inside a value");
  EXPECT_EQ(Error::encode(compact::CodecError::end_of_input()).message(),
            "failed to encode prepared frame packet");
  EXPECT_EQ(Error::invalid("x").source(), std::nullopt);
}

}  // namespace
}  // namespace tovana::rasterizer
