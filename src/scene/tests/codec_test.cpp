/*
 * Tests of codec::encode and codec::decode on ComponentRecord. Every scene type must round-trip
 * and refuse foreign schemas, and decode runs its checks in a fixed order: schema, payload read,
 * validation, then the reference envelope. A failed decode leaves the record's cache empty, while
 * a successful one caches the value, so a later decode of that type skips every check. Blocked and
 * Counted are test-only components, and loaded rebuilds records without a cache so that decode has
 * to read the bytes.
 */
#include "scene/codec.hpp"

#include "helpers.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"

#include <atomic>
#include <latch>
#include <thread>
#include <tuple>

namespace tovana::scene::codec_test {
namespace {

using namespace testing;

// A stand-in for the pipeline's marks that moved to schema 2: revision 2 added a reason, and
// records of both schemas are read.
struct Blocked {
  // The key and schema number let the codec find and gate the type; records under schemas 1 and 2
  // both decode.
  static constexpr std::string_view kKey = "dev.tovana.page.blocked";
  static constexpr std::uint32_t kSchema = 2;

  std::string reason;

  // Always writes revision 2, so a freshly encoded value carries its reason.
  void write(base::Writer& w) const {
    w.revision(2);
    w.string(reason);
  }
  static base::Decoded<Blocked> read(base::Reader& r) {
    std::uint16_t revision = TRY(r.revision());
    // Revision 1 payloads have no reason and read as an empty one; any revision other than 1 or 2
    // is refused.
    if (revision == 1) return Blocked{};
    if (revision != 2)
      return make_unexpected(base::CodecError::invalid_revision(revision, "Blocked"));
    std::string reason = TRY(r.string());
    return Blocked{std::move(reason)};
  }
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

// The layout of TextContent under another key, counting how often it is read.
struct Counted {
  static constexpr std::string_view kKey = "dev.test.counted";
  static constexpr std::uint32_t kSchema = 1;
  // Declared inline static, so one counter is shared by all decodes; tests reset it before
  // counting.
  static inline int reads = 0;

  Origin origin;

  void write(base::Writer& w) const {
    w.revision(1);
    origin.write(w);
  }
  static base::Decoded<Counted> read(base::Reader& r) {
    // Incremented before the payload is read, so every decode that reaches read adds one, even a
    // failing one.
    ++reads;
    TRY(r.revision());
    Origin origin = TRY(Origin::read(r));
    return Counted{std::move(origin)};
  }
};

// Checked at compile time: Blocked and Counted satisfy Component, and carries_origin is false for
// Blocked and Page but true for Geometry.
static_assert(Component<Blocked> && Component<Counted> && !carries_origin<Blocked>());
static_assert(Component<Geometry> && carries_origin<Geometry>() && !carries_origin<Page>());

LanguageTag tag(std::string_view text) {
  return LanguageTag::create(text).value();
}

// A valid value of every scene type, and the stand-in.
auto samples() {
  Assets assets;
  assets.assets.emplace(AssetRole::create("source").value(),
                        Asset{Origin::user(), blob(1), "image/png", {}});
  return std::make_tuple(
      Project{tag("ja"), {tag("en")}}, Page{"1", 800, 1200}, Group{ocr_origin(), "g"},
      TextGroup{tag("en")}, EntityOrigin{}, Geometry::rectangle(0, 0, 10, 10), Visibility{},
      RasterLayer{Origin::user(), "Paint", RasterLayerKind::Paint},
      TextLayout{Origin::user(), TextLayoutKind::Paragraph, 12.5f}, Typography{.auto_fit = true},
      SourceText{{"こんにちは", ocr_origin()}, tag("ja")},
      Translation{{"Hello", Origin::user()}, {}}, TextContent{},
      TextRole{ocr_origin(), "dev.tovana.text.bubble"},
      Region{ocr_origin(), RegionKind::builtin(RegionKind::kText), "text"},
      DetectionAnalysis{ocr_origin(), {{RegionKind::builtin(RegionKind::kSfx), 1.0f}}},
      OcrAnalysis{ocr_origin(), TextDirection::Vertical, std::nullopt, {}}, std::move(assets),
      Blocked{"nsfw"});
}

// The record encode makes, rebuilt as a loaded project would hold it: same bytes, empty cache.
template <class T>
ComponentRecord loaded(const T& value, std::uint32_t schema = T::kSchema) {
  // encode leaves a cached value in the record. Passing it through to_stored and from_stored keeps
  // the bytes but drops the cache, and the schema override lets tests fake records stamped with
  // another schema.
  ComponentRecord fresh = codec::encode(value, any_reference()).value();
  StoredComponent stored = fresh.to_stored();
  stored.schema = schema;
  return ComponentRecord::from_stored(std::move(stored)).value();
}

TEST(ComponentCodec, EveryTypeRoundTripsAndRefusesForeignSchemas) {
  std::apply(
      [](const auto&... value) {
        auto check = [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          SCOPED_TRACE(std::string(T::kKey));
          auto record = codec::encode(v, any_reference());
          ASSERT_TRUE(record) << record.error().message();
          EXPECT_EQ(record->schema(), T::kSchema);
          EXPECT_TRUE(record->has_cached_value());
          EXPECT_EQ(codec::decode<T>(loaded(v), any_reference()).value(), v);
          // Schemas 0 and kSchema + 1 are refused, plus 3 unless 3 is already kSchema + 1. For
          // kSchema 1 the list is 0, 2, 3; for kSchema 2 it is 0, 3.
          std::vector<std::uint32_t> refused_schemas{0, T::kSchema + 1};
          if (T::kSchema + 1 != 3) refused_schemas.push_back(3);
          for (std::uint32_t schema : refused_schemas) {
            auto refused = codec::decode<T>(loaded(v, schema), any_reference());
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(),
                      fmt::format("component {} has unsupported schema {}", T::kKey, schema));
          }
        };
        (check(value), ...);
      },
      samples());
}

TEST(ComponentCodec, SchemaRange) {
  // Besides the message, the error carries the component key and the refused schema as structured
  // fields.
  auto geometry =
      codec::decode<Geometry>(loaded(Geometry::rectangle(0, 0, 1, 1), 2), any_reference());
  ASSERT_FALSE(geometry);
  const auto* unsupported = geometry.error().get<Error::UnsupportedComponent>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->kind, "dev.tovana.geometry");
  EXPECT_EQ(unsupported->schema, 2u);
  EXPECT_EQ(geometry.error().message(), "component dev.tovana.geometry has unsupported schema 2");

  TextLayout layout{Origin::user(), TextLayoutKind::Point, std::nullopt};
  // TextLayout reads under both schema 1 and schema 2.
  EXPECT_EQ(codec::decode<TextLayout>(loaded(layout, 1), any_reference()).value(), layout);
  EXPECT_EQ(codec::decode<TextLayout>(loaded(layout, 2), any_reference()).value(), layout);

  // A schema 1 record of the stand-in holds its revision 1 payload.
  auto old = record_of(1, {1});
  // The schema 1 record reads as a Blocked with an empty reason, while a schema 2 record keeps its
  // reason.
  EXPECT_EQ(codec::decode<Blocked>(old, any_reference()).value(), Blocked{});
  EXPECT_EQ(codec::decode<Blocked>(loaded(Blocked{"x"}, 2), any_reference()).value(), Blocked{"x"});
}

TEST(ComponentCodec, CheckOrder) {
  // Schema before reading: an unreadable payload under schema 3 reports the schema.
  EXPECT_TRUE(codec::decode<Page>(record_of(3, {}), any_reference())
                  .error()
                  .is<Error::UnsupportedComponent>());
  // Reading before validation.
  auto truncated = codec::decode<Page>(record_of(1, {1, 1}), any_reference());
  EXPECT_EQ(truncated.error().message(), "An IO error occured: failed to fill whole buffer");
  // Validation before references: a two-point geometry listing a blob reports the geometry.
  Geometry two{Origin::user(), {{0, 0}, {1, 1}}};
  // The envelope lists blob 1, which the reference check would catch, yet the invalid points are
  // reported first.
  auto bad = ComponentRecord::create(1, encoded(two), {}, {blob(1)}).value();
  EXPECT_EQ(codec::decode<Geometry>(bad, any_reference()).error().message(),
            invalid("geometry must contain finite polygon points"));
  // A failed decode caches nothing.
  EXPECT_FALSE(bad.has_cached_value());
  // encode validates before writing anything.
  EXPECT_EQ(codec::encode(two, any_reference()).error().message(),
            invalid("geometry must contain finite polygon points"));
}

TEST(ComponentCodec, ReferenceMismatchLeavesTheCacheEmpty) {
  Visibility visibility{Origin::user(), true, 0.5f};
  // A Visibility whose envelope lists blob 7 fails the reference check.
  auto record = ComponentRecord::create(1, encoded(visibility), {}, {blob(7)}).value();
  auto result = codec::decode<Visibility>(record, any_reference());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "component reference envelope does not match its decoded value: dev.tovana.visibility");
  EXPECT_FALSE(record.has_cached_value());

  Assets assets;
  assets.assets.emplace(AssetRole::create("source").value(),
                        Asset{Origin::user(), blob(1), "image/png", {}});
  assets.assets.emplace(AssetRole::create("text-mask").value(),
                        Asset{Origin::user(), blob(2), "image/png", {}});
  struct Case {
    std::vector<EntityId> entities;
    std::vector<storage::BlobId> blobs;
    bool matches;
  };
  // The envelope must list exactly the blobs the value references, and order does not matter here:
  // 2 then 1 matches, while a missing blob, an extra blob or an extra entity does not.
  const std::vector<Case> cases{
      {{}, {blob(2), blob(1)}, true},
      {{}, {blob(1)}, false},
      {{}, {blob(1), blob(2), blob(3)}, false},
      {{entity(1)}, {blob(1), blob(2)}, false},
  };
  for (const auto& c : cases) {
    auto r = ComponentRecord::create(1, encoded(assets), c.entities, c.blobs).value();
    auto decoded = codec::decode<Assets>(r, any_reference());
    EXPECT_EQ(decoded.has_value(), c.matches);
    if (!c.matches) {
      EXPECT_TRUE(decoded.error().is<Error::ReferenceMismatch>());
      EXPECT_EQ(decoded.error().get<Error::ReferenceMismatch>()->key, "dev.tovana.assets");
    }
  }
}

TEST(ComponentCodec, TrailingBytesAreIgnored) {
  Bytes payload = encoded(Page{"p", 1, 2});
  // One extra byte after the payload causes no error.
  payload.push_back(0xff);
  EXPECT_EQ(codec::decode<Page>(record_of(1, payload), any_reference()).value(), (Page{"p", 1, 2}));
}

TEST(ComponentCodec, CachedValuesSkipEveryCheck) {
  Assets assets;
  assets.assets.emplace(AssetRole::create("source").value(),
                        Asset{Origin::user(), blob(1), "image/png", {}});
  ReferenceContext no_blobs([](const EntityId&) { return true; },
                            [](const storage::BlobId&) { return false; });

  auto record = codec::encode(assets, any_reference()).value();
  // The record from encode already holds the value, so no_blobs is never consulted and the decode
  // succeeds.
  EXPECT_EQ(codec::decode<Assets>(record, no_blobs).value(), assets);

  // Reloading drops the cache. Now the blob check runs and fails, and the failure leaves the cache
  // empty.
  auto reloaded = ComponentRecord::from_stored(record.to_stored()).value();
  EXPECT_FALSE(reloaded.has_cached_value());
  EXPECT_EQ(codec::decode<Assets>(reloaded, no_blobs).error().message(),
            invalid("asset blob is missing"));
  EXPECT_FALSE(reloaded.has_cached_value());
}

TEST(ComponentCodec, CacheKeepsTheFirstType) {
  auto record = loaded(TextContent{ocr_origin()});
  ASSERT_TRUE(codec::decode<TextContent>(record, any_reference()));
  // The copy carries the cached TextContent with it.
  ComponentRecord copy = record;
  EXPECT_TRUE(copy.has_cached_value());

  Counted::reads = 0;
  EXPECT_TRUE(codec::decode<Counted>(copy, any_reference()));
  EXPECT_TRUE(codec::decode<Counted>(copy, any_reference()));
  // Counted is not the cached type, so both decodes read the payload.
  EXPECT_EQ(Counted::reads, 2);

  // The other way round: once Counted is cached it is read no more.
  auto other = loaded(TextContent{ocr_origin()});
  Counted::reads = 0;
  ASSERT_TRUE(codec::decode<Counted>(other, any_reference()));
  ASSERT_TRUE(codec::decode<Counted>(other, any_reference()));
  // Decoded first, Counted becomes the cached type, so its second decode does not read.
  // TextContent then has to read the bytes itself, and still gets the origin.
  EXPECT_EQ(Counted::reads, 1);
  EXPECT_EQ(codec::decode<TextContent>(other, any_reference())->origin, ocr_origin());
}

TEST(ComponentCodec, TwoThreadsDecodingOneRecord) {
  Geometry geometry{ocr_origin(), {}};
  for (int i = 0; i < 1000; ++i)
    geometry.points.push_back({i * 0.5, i * 2.0});
  for (int round = 0; round < 50; ++round) {
    // Each of the 50 rounds uses a fresh record without a cache, so two first decodes can race.
    ComponentRecord record = loaded(geometry);
    // The latch holds both threads until each has its copy, so the two decodes start together.
    std::latch start(2);
    std::optional<Result<Geometry>> results[2];
    auto work = [&](int i) {
      ComponentRecord mine = record;  // each thread holds its own copy, as snapshots do
      start.arrive_and_wait();
      results[i] = codec::decode<Geometry>(mine, any_reference());
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    ASSERT_TRUE(results[0] && *results[0] && results[1] && *results[1]);
    EXPECT_EQ(**results[0], geometry);
    EXPECT_EQ(**results[1], **results[0]);
    // The original record reports a cached value although only the copies were decoded, so the
    // copies share one cache.
    EXPECT_TRUE(record.has_cached_value());
  }
}

}  // namespace
}  // namespace tovana::scene::codec_test
