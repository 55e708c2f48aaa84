/*
 * Builds, in a fresh temporary project folder, a scene with two pages: a 2000 × 3000 page whose
 * PNG stays in the pending blobs, and a plain page holding one empty entity. On the first page sit
 * a text group and 30 balloon regions; each balloon has a line entity and a text layer in the
 * group, linked by a presents and a flows-in relation. at() copies a state, stamps a revision and
 * wraps it as a Snapshot whose blob scope holds the page image. The folder, and with it the
 * store's lock, goes away with the Book.
 */
#pragma once
// The lettered page the rendering benchmarks share: a 2000 x 3000 page with a page image and 30
// balloons, each with its line and its translated text layer, plus a second, empty page with one
// entity on it (for changes elsewhere in the project). Its blobs live in a temporary project
// folder that goes with it.

#include "scene/codec.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "scene/snapshot.hpp"
#include "scene/state.hpp"
#include "storage/blobs.hpp"
#include "storage/lock.hpp"

#include <png.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovana::bench_book {

constexpr std::uint32_t kWidth = 2000, kHeight = 3000;
// 5 columns × 6 rows give the 30 balloons.
constexpr int kColumns = 5, kRows = 6;  // 30 balloons

template <class T>
scene::ComponentRecord rec(const T& value) {
  // Reference checks are all accepted, and encoding is assumed to succeed.
  return scene::codec::encode(value, scene::ReferenceContext::accept_all()).value();
}

// The scene built here is valid by construction; a failure is a fault of this file.
inline void check(const scene::Status& status) {
  if (!status) {
    std::fprintf(stderr, "scene: %s\n", status.error().message().c_str());
    std::abort();
  }
}

inline void put(scene::ComponentList& list, std::string_view key, scene::ComponentRecord record) {
  list.put(scene::ComponentKey::create(key).value(), std::move(record));
}

inline std::vector<std::uint8_t> page_png() {
  // 2000 × 3000 × 3 = 18,000,000 bytes of uniform RGB.
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3, 250);
  png_image image;
  // libpng's simplified API needs the struct zeroed with only version set before use.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // Sets size to the buffer bound needed for this image, so the write below cannot run short.
  png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  // Shrinks to the bytes actually written.
  out.resize(size);
  return out;
}

inline std::string speech(int i) {
  return "Balloon number " + std::to_string(i) + " says something a little longer, as comics do!";
}

struct Book {
  Book() : folder(make_folder()) {
    // folder is declared first, so it is set before this line locks it and opens the store.
    store = storage::BlobStore::create(folder, storage::session::lock_project(folder).value());
    std::vector<std::uint8_t> png = page_png();
    // The id is taken before png is moved into pending.
    blob = storage::BlobId::for_bytes(png);
    pending.emplace(blob, storage::Bytes(std::move(png)));

    state = std::make_shared<scene::State>(
        scene::State::empty(scene::ProjectId(storage::DocumentId::create())));
    scene::ComponentList page_components;
    put(page_components, scene::Page::kKey, rec(scene::Page{"1", kWidth, kHeight}));
    put(page_components, scene::EntityOrigin::kKey,
        rec(scene::EntityOrigin{scene::Origin::user()}));
    scene::Assets assets;
    assets.assets.emplace(scene::AssetRole::create("source").value(),
                          scene::Asset{scene::Origin::user(), blob, "image/png",
                                       scene::AssetMetadata{kWidth, kHeight, {}}});
    put(page_components, scene::Assets::kKey, rec(assets));
    check(state->insert_page(page, 0, std::move(page_components)));
    // The second page is inserted after the first, at index 1.
    check(state->insert_page(other_page, 1, plain_page()));
    // An entity with no components on the second page, for changes that touch no balloon.
    elsewhere = add(other_page, {});

    scene::ComponentList group_components = origin();
    put(group_components, scene::Group::kKey, rec(scene::Group{scene::Origin::user(), "Text"}));
    put(group_components, scene::TextGroup::kKey,
        rec(scene::TextGroup{scene::LanguageTag::create("en").value()}));
    const scene::EntityId group = add(page, std::move(group_components));
    for (int i = 0; i < kColumns * kRows; ++i) {
      // x = 60 + column × 390 and y = 80 + row × 480. So i = 7 lands at (840, 560), and the last
      // balloon's 320 × 380 rectangle ends at (1940, 2860), inside the page.
      const double x = 60 + (i % kColumns) * 390.0, y = 80 + (i / kColumns) * 480.0;
      scene::ComponentList region = origin();
      put(region, scene::Region::kKey,
          rec(scene::Region{scene::Origin::user(),
                            scene::RegionKind::create(scene::semantics::kBubbleRegion).value(),
                            std::nullopt}));
      put(region, scene::Geometry::kKey, rec(scene::Geometry::rectangle(x, y, 320, 380)));
      // The region and the line are children of the page, while the text layer goes under the
      // group.
      const scene::EntityId balloon = add(page, std::move(region));
      scene::ComponentList content = origin();
      put(content, scene::TextContent::kKey, rec(scene::TextContent{scene::Origin::user()}));
      const scene::EntityId line = add(page, std::move(content));
      scene::ComponentList text = origin();
      put(text, scene::TextLayout::kKey,
          rec(scene::TextLayout{scene::Origin::user(), scene::TextLayoutKind::Paragraph,
                                std::nullopt}));
      put(text, scene::Translation::kKey,
          rec(scene::Translation{{speech(i), scene::Origin::user()}, std::nullopt}));
      const scene::EntityId layer = add(group, std::move(text));
      // Kept in creation order, so layers[i] carries speech(i).
      layers.push_back(layer);
      relate(scene::RelationKind::kPresents, layer, line);
      relate(scene::RelationKind::kFlowsIn, layer, balloon);
    }
  }
  ~Book() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder, ec);
  }

  static std::filesystem::path make_folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "tovana-bench-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory.
    return ::mkdtemp(pattern.data());
  }
  static scene::ComponentList origin() {
    scene::ComponentList list;
    put(list, scene::EntityOrigin::kKey, rec(scene::EntityOrigin{scene::Origin::user()}));
    return list;
  }
  static scene::ComponentList plain_page() {
    scene::ComponentList list = origin();
    put(list, scene::Page::kKey, rec(scene::Page{"2", kWidth, kHeight}));
    return list;
  }
  scene::EntityId add(const scene::EntityId& parent, scene::ComponentList components) {
    const scene::EntityId id = scene::EntityId::create();
    // The page is looked up from the parent, so parent may be a page or an entity on it; the new
    // entity is appended after the parent's existing children.
    const scene::EntityId on = state->page_for(parent).value();
    const std::size_t end = state->child_ids(parent).value().size();
    check(state->insert_entity(on, id, parent, end, std::move(components)));
    return id;
  }
  void relate(std::string_view kind, const scene::EntityId& from, const scene::EntityId& to) {
    check(state->insert_relation(
        scene::RelationId::create(),
        scene::Relation{scene::Origin::user(), scene::RelationKind::create(kind).value(), from,
                        to}));
  }

  // The page at `revision`, from the book's state or from a changed copy of it.
  scene::Snapshot at(std::uint64_t revision) const { return at(*state, revision); }
  // Works on a copy, so the given state keeps its revision. The blob scope covers the page image,
  // which is found among the pending bytes since it is never written.
  scene::Snapshot at(const scene::State& s, std::uint64_t revision) const {
    scene::State copy = s;
    copy.set_revision(storage::Revision(revision));
    storage::Blobs scope = store->scope({blob}, pending).value();
    storage::State persisted(storage::Bytes(), std::move(scope), copy.project().document(),
                             copy.revision());
    return scene::Snapshot::create(std::make_shared<const scene::State>(std::move(copy)),
                                   std::move(persisted))
        .value();
  }

  std::filesystem::path folder;
  std::shared_ptr<const storage::BlobStore> store;
  // Replaced in the constructor by the page image's id.
  storage::BlobId blob = storage::BlobId::for_bytes(std::vector<std::uint8_t>{});
  storage::PendingBlobs pending;
  std::shared_ptr<scene::State> state;
  // Ids are made when the Book is constructed, so the constructor can insert under them.
  scene::EntityId page = scene::EntityId::create();
  scene::EntityId other_page = scene::EntityId::create();
  scene::EntityId elsewhere = scene::EntityId::create();
  std::vector<scene::EntityId> layers;
};

}  // namespace tovana::bench_book
