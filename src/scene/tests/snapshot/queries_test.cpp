// The typed reads of a snapshot: components of entities and of the project, decoded once per
// record, and the relation reads of one built-in kind.

#include "fixture.hpp"

#include <atomic>
#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

// A component that counts how often it is parsed.
struct Counted {
  static constexpr std::string_view kKey = "dev.tovana.test.counted";
  static constexpr std::uint32_t kSchema = 1;
  // One counter per process, shared by every Counted decode; tests reset it before counting.
  static inline std::atomic<int> reads{0};

  std::uint64_t value = 0;

  // Writes a leading byte of 1 and then the value as a varint; read consumes the leading byte and
  // does not look at it.
  void write(base::Writer& w) const {
    w.u8(1);
    w.varint(value);
  }
  // The counter is bumped before any decoding, so every call counts, including one that fails
  // partway; TRY returns early on a reader error.
  static base::Decoded<Counted> read(base::Reader& r) {
    ++reads;
    TRY(r.u8());
    Counted c;
    c.value = TRY(r.varint());
    return c;
  }
  friend bool operator==(const Counted&, const Counted&) = default;
};

// A record as the checkpoint reader makes it: bytes only, nothing cached.
ComponentRecord stored_record(const Counted& value, std::uint32_t schema = 1) {
  // The record holds only the encoded bytes and the given schema, with no decoded value cached, so
  // the first typed read of it has to call Counted::read.
  base::Writer w;
  value.write(w);
  return ComponentRecord::create(schema, w.take()).value();
}

// One page with four children placed directly under it; each test adds the components and
// relations it needs.
class QueriesTest : public SnapshotFixture {
 protected:
  QueriesTest() {
    scene_.page(page_);
    scene_.add(page_, layer_);
    scene_.add(page_, other_layer_);
    scene_.add(page_, content_);
    scene_.add(page_, region_);
  }

  Scene scene_;
  const EntityId page_ = eid(1), layer_ = eid(2), other_layer_ = eid(3), content_ = eid(4),
                 region_ = eid(5);
};

TEST_F(QueriesTest, EntityComponents) {
  // layer_ holds value 7 under schema 1, and other_layer_ holds the same value under schema 2,
  // which Counted does not accept.
  ASSERT_TRUE(scene_.state.set_entity_component(layer_, key(Counted::kKey), stored_record({7}))
                  .has_value());
  ASSERT_TRUE(
      scene_.state.set_entity_component(other_layer_, key(Counted::kKey), stored_record({7}, 2))
          .has_value());
  const Snapshot s = snapshot(scene_.state);

  EXPECT_EQ(s.component<Counted>(layer_).value(), Counted{7});
  // An entity that exists but lacks the component gives an empty optional; an unknown entity gives
  // a not-found error instead.
  EXPECT_EQ(s.component<Counted>(content_).value(), std::nullopt);
  EXPECT_EQ(text_of(s.component<Counted>(eid(99))), not_found(eid(99)));
  // The schema is checked against Counted::kSchema, so a record written with schema 2 is refused
  // even though its bytes would decode.
  EXPECT_EQ(text_of(s.component<Counted>(other_layer_)),
            "component dev.tovana.test.counted has unsupported schema 2");
  EXPECT_EQ(s.page(page_).value().page().value(), (Page{"1", 800, 1200}));
}

TEST_F(QueriesTest, ASecondReadOfOneRecordDoesNotDecodeAgain) {
  ASSERT_TRUE(scene_.state.set_entity_component(layer_, key(Counted::kKey), stored_record({42}))
                  .has_value());
  scene_.state.set_project_component(key(Counted::kKey), stored_record({43}));
  const Snapshot s = snapshot(scene_.state);
  // The copied snapshot shares the decoded cache: reading through it below leaves the counter at
  // 1.
  const Snapshot copy = s;

  // Reset here because the static counter keeps counts from earlier tests.
  Counted::reads = 0;
  EXPECT_EQ(s.component<Counted>(layer_).value(), Counted{42});
  EXPECT_EQ(Counted::reads, 1);
  EXPECT_EQ(s.component<Counted>(layer_).value(), Counted{42});
  EXPECT_EQ(copy.component<Counted>(layer_).value(), Counted{42});
  EXPECT_EQ(Counted::reads, 1);

  // Project components are cached on their own: the first read decodes, raising the count to 2,
  // and the second read reuses it.
  EXPECT_EQ(s.project_component<Counted>().value(), Counted{43});
  EXPECT_EQ(s.project_component<Counted>().value(), Counted{43});
  EXPECT_EQ(Counted::reads, 2);
}

// A project component that was never set reads as an empty optional, not as an error.
TEST_F(QueriesTest, ProjectComponentNeverSetIsNone) {
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(s.project_component<Project>().value(), std::nullopt);
}

// The fitsTo relation from layer_ is present in all three snapshots and never counts toward the
// presents relations.
TEST_F(QueriesTest, RelationFromWithNoneOneAndTwoRelationsOfTheKind) {
  // Another kind leaves the layer in every case; it never counts.
  scene_.relate(rid(1), relation(semantics::kFitsTo.name, layer_, region_));
  Snapshot none = snapshot(scene_.state);
  EXPECT_EQ(none.relation_from(semantics::kPresents, layer_).value(), std::nullopt);
  // Unlike component reads, an unknown entity here gives an empty optional rather than a not-found
  // error.
  EXPECT_EQ(none.relation_from(semantics::kPresents, eid(99)).value(), std::nullopt);

  scene_.relate(rid(9), relation(semantics::kPresents.name, layer_, content_));
  Snapshot one = snapshot(scene_.state);
  auto found = one.relation_from(semantics::kPresents, layer_).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id(), rid(9));
  EXPECT_EQ(found->value().target, content_);

  scene_.relate(rid(4), relation(semantics::kPresents.name, layer_, region_));
  Snapshot two = snapshot(scene_.state);
  // Two relations of one kind from the same source are refused as invalid rather than one being
  // picked.
  EXPECT_EQ(text_of(two.relation_from(semantics::kPresents, layer_)),
            invalid("entity " + layer_.to_string() +
                    " has multiple dev.tovana.relation.presents relations"));
  // The error is per kind: the single fitsTo relation from layer_ still resolves.
  EXPECT_EQ(two.relation_from(semantics::kFitsTo, layer_).value()->id(), rid(1));
}

// The relations are inserted in the order 30, 10, 15, 20, 25, mixing two kinds; the reads filter
// by kind and return ids in ascending order.
TEST_F(QueriesTest, RelationsOfOneKindInIdOrder) {
  const EntityId second = eid(6), third = eid(7);
  scene_.add(page_, second);
  scene_.add(page_, third);
  scene_.relate(rid(30), relation(semantics::kRecognizedFrom.name, third, region_));
  scene_.relate(rid(10), relation(semantics::kRecognizedFrom.name, content_, region_));
  scene_.relate(rid(15), relation(semantics::kInside.name, layer_, region_));
  scene_.relate(rid(20), relation(semantics::kRecognizedFrom.name, second, region_));
  scene_.relate(rid(25), relation(semantics::kInside.name, content_, layer_));
  const Snapshot s = snapshot(scene_.state);

  std::vector<RelationId> to;
  for (RelationRef r : s.relations_to_as(semantics::kRecognizedFrom, region_))
    to.push_back(r.id());
  EXPECT_EQ(to, (std::vector<RelationId>{rid(10), rid(20), rid(30)}));

  std::vector<RelationId> from;
  for (RelationRef r : s.relations_from_as(semantics::kInside, content_))
    from.push_back(r.id());
  EXPECT_EQ(from, std::vector<RelationId>{rid(25)});

  EXPECT_TRUE(s.relations_to_as(semantics::kPresents, region_).empty());
  // A kind with no relations to the target, or a source that is not in the scene, gives an empty
  // range rather than an error.
  EXPECT_TRUE(s.relations_from_as(semantics::kInside, eid(99)).empty());
}

}  // namespace
}  // namespace tovana::scene
