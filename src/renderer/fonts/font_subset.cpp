/*
 * Cuts a face down to a list of glyphs with HarfBuzz's subsetter, and checks whether raw bytes
 * parse as a font. The deleters hand each HarfBuzz object to a unique_ptr, so every early return
 * releases what was made so far. harfbuzz_subset turns a subset input into a plan, executes it,
 * copies the new face's bytes out, and reads each asked glyph's new id from that same plan.
 */
#include "renderer/fonts/font_subset.hpp"

#include <hb-subset.h>
#include <hb.h>

#include <limits>
#include <memory>

namespace tovana::renderer {
namespace {

struct InputCloser {
  void operator()(hb_subset_input_t* p) const { hb_subset_input_destroy(p); }
};
struct PlanCloser {
  void operator()(hb_subset_plan_t* p) const { hb_subset_plan_destroy(p); }
};
struct FaceCloser {
  void operator()(hb_face_t* p) const { hb_face_destroy(p); }
};
struct BlobCloser {
  void operator()(hb_blob_t* p) const { hb_blob_destroy(p); }
};

}  // namespace

std::optional<FaceSubset> harfbuzz_subset(const Font& face, std::span<const std::uint32_t> glyphs) {
  std::unique_ptr<hb_subset_input_t, InputCloser> input(hb_subset_input_create_or_fail());
  if (!input) return std::nullopt;
  hb_set_t* glyph_set = hb_subset_input_glyph_set(input.get());
  // Glyph 0 is kept even when not asked for, so the subset still has its missing-glyph outline at
  // id 0.
  hb_set_add(glyph_set, 0);
  for (std::uint32_t g : glyphs)
    hb_set_add(glyph_set, g);
  hb_set_t* dropped = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (hb_tag_t tag :
       {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
        HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'), HB_TAG('m', 'o', 'r', 'x'),
        HB_TAG('k', 'e', 'r', 'x')}) {
    hb_set_add(dropped, tag);
  }

  std::unique_ptr<hb_subset_plan_t, PlanCloser> plan(
      hb_subset_plan_create_or_fail(face.hb_face(), input.get()));
  if (!plan) return std::nullopt;
  std::unique_ptr<hb_face_t, FaceCloser> subset(hb_subset_plan_execute_or_fail(plan.get()));
  if (!subset) return std::nullopt;
  std::unique_ptr<hb_blob_t, BlobCloser> blob(hb_face_reference_blob(subset.get()));
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob.get(), &length);
  if (data == nullptr || length == 0) return std::nullopt;

  FaceSubset out;
  // The bytes are copied because the blob belongs to the subset face, which is destroyed on
  // return.
  out.bytes.assign(reinterpret_cast<const std::uint8_t*>(data),
                   reinterpret_cast<const std::uint8_t*>(data) + length);
  const hb_map_t* mapping = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
  // Every asked id must be in the plan's map; one that is absent fails the whole subset rather
  // than leave a glyph without a new id.
  for (std::uint32_t g : glyphs) {
    const hb_codepoint_t mapped = hb_map_get(mapping, g);
    if (mapped == HB_MAP_VALUE_INVALID) return std::nullopt;
    out.new_ids.emplace(g, mapped);
  }
  return out;
}

bool readable_font(std::span<const std::uint8_t> bytes) {
  // hb_blob_create takes an unsigned length, so larger spans are refused rather than cut short.
  if (bytes.empty() || bytes.size() > std::numeric_limits<unsigned>::max()) return false;
  std::unique_ptr<hb_blob_t, BlobCloser> blob(hb_blob_create(
      reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
      HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  std::unique_ptr<hb_face_t, FaceCloser> face(hb_face_create(blob.get(), 0));
  return hb_face_get_glyph_count(face.get()) > 0;
}

}  // namespace tovana::renderer
