#pragma once
// A processing run as it is asked for: what it covers, which stages it runs, and the options a
// command may add. The interface names only the scope and the operation, as the `process`
// command's arguments:
//
//   {"operation": "full"}   {"operation": "only", "stage": "inpainting"}   ["only", "ocr"]
//   {"operation": "stages", "stages": ["detection", "translation"]}
//
// Nothing here is checked against the project; the run's set-up does that.

#include "pipeline/run/progress.hpp"
#include "pipeline/run/scope.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/run/stage.hpp"
#include "pipeline/run/stop_token.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovana::pipeline::request {

using scene::EntityId;

class Operation {
 public:
  // Each has a constructor, for the same reason as the scope types.
  struct Full {
    Full() {}
    friend bool operator==(const Full&, const Full&) = default;
  };
  // The stage and what it needs.
  struct Through {
    explicit Through(Stage stage) : stage(stage) {}
    Stage stage;
    friend bool operator==(const Through&, const Through&) = default;
  };
  struct Only {
    explicit Only(Stage stage) : stage(stage) {}
    Stage stage;
    friend bool operator==(const Only&, const Only&) = default;
  };
  // The listed stages, in the fixed order, each once.
  struct Stages {
    Stages() = default;
    explicit Stages(std::vector<Stage> stages) : stages(std::move(stages)) {}
    std::vector<Stage> stages;
    friend bool operator==(const Stages&, const Stages&) = default;
  };
  using Kind = std::variant<Full, Through, Only, Stages>;

  template <class T>
  requires std::is_constructible_v<Kind, T&&> Operation(T&& kind)  // NOLINT: implicit by design
      : kind_(std::forward<T>(kind)) {}

  const Kind& kind() const { return kind_; }

  // The stages run, in the fixed order: through inpainting is detection and inpainting; a list
  // that names none fails with "at least one pipeline stage must be selected".
  tl::expected<std::vector<Stage>, PipelineError> stages() const;

  friend bool operator==(const Operation&, const Operation&) = default;

 private:
  Kind kind_;
};

// An object whose key "operation" names the variant and whose other keys hold its fields, or an
// array of the name and then the fields in order.
Read<Operation> read_operation(const nlohmann::ordered_json& value);

// A retouch of chosen blocks of one page; only that page's cleaning job receives it.
class Retouch {
 public:
  // Blocks done, blocks in all.
  using BlockProgress = std::shared_ptr<const std::function<void(std::size_t, std::size_t)>>;

  Retouch(EntityId page, std::vector<EntityId> blocks, BlockProgress block_progress = nullptr)
      : page(page), blocks(std::move(blocks)), block_progress(std::move(block_progress)) {}

  EntityId page;
  // Each block named by its line's text region.
  std::vector<EntityId> blocks;
  BlockProgress block_progress;
};

// Owned by the run once handed over.
class Request {
 public:
  Request(scope::Scope scope, Operation operation)
      : scope(std::move(scope)), operation(std::move(operation)) {}

  scope::Scope scope;
  Operation operation;
  std::optional<Retouch> retouch;
  std::optional<script::ScriptRun> script;
  // The service's model id; none lets the stages choose.
  std::optional<std::string> model;
  // The edition the run writes; none means the project's first edition.
  std::optional<std::string> target_language;
  // A page's translation starts only after every earlier page of the run has translated.
  bool translate_in_order = false;
  StopToken stop;
  progress::Callback progress;
};

}  // namespace tovana::pipeline::request
