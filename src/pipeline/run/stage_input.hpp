#pragma once
// Everything a stage processor gets for one page job. The run builds one per job it starts; a
// processor's work owns its input, the snapshot and the page's image cache included, so the work
// outlives the call that started it.
#include "pipeline/run/image_cache.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/scope.hpp"
#include "pipeline/run/script.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tovana::pipeline::stages {

// Not an aggregate: inputs travel into coroutines (see task.hpp on GCC 12).
class StageInput {
 public:
  StageInput(scene::Snapshot snapshot, scene::EntityId page,
             std::shared_ptr<images::ImageCache> images, std::string language)
      : snapshot(std::move(snapshot)),
        images(std::move(images)),
        language(std::move(language)),
        page(page) {}

  // Replaces the script run (none drops an earlier one).
  StageInput with_script(std::optional<script::ScriptRun> run) &&;

  // The run's latest snapshot when the job started.
  scene::Snapshot snapshot;
  // The scope's entities, for an entity scope only.
  std::shared_ptr<const std::set<scene::EntityId>> entities;
  // Shared by every job of the page in this run.
  std::shared_ptr<images::ImageCache> images;
  // Only in the cleaning job of the retouch's page.
  std::optional<request::Retouch> retouch;
  // The model the request names.
  std::shared_ptr<const std::string> model;
  // The edition being made.
  std::string language;
  std::optional<script::ScriptRun> script;
  scene::EntityId page;
  // The region of a region scope, only when it lies on this page.
  std::optional<scope::Bounds> region;
  // Whether the run's stages include reading.
  bool reads = false;
};

// Whether a job of `input` may touch the entity: scope::contains_entity over the input's page,
// entity set and region.
tl::expected<bool, ErrorChain> in_scope(const StageInput& input, const scene::EntityId& entity);

// Whether the run's script letters the input's page: its page map has the page as a key, even
// with no lines for it.
bool script_page(const StageInput& input);

// The page's source image through the input's cache. Fails with the cache's errors, or with
// "page {} has no source image" when the page has none: every stage that reads pixels needs it.
// The input must outlive the await.
runtime::Task<tl::expected<images::SharedImage, ErrorChain>> source_image(const StageInput& input);

}  // namespace tovana::pipeline::stages
