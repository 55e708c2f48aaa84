/*
 * Implements the two pipeline-only ways past the ownership rules for a Translation. Each one
 * refuses a non-pipeline edit, raises one permission flag with FlagUp for the length of a single
 * set call, and returns the status of that call.
 */
#include "scene/edit.hpp"

namespace tovana::scene {

namespace {

// Raises one permission flag of the edit for the duration of a single write.
class FlagUp {
 public:
  explicit FlagUp(bool& flag) : flag_(flag) { flag_ = true; }
  // Lowers the flag however set returns, error included.
  ~FlagUp() { flag_ = false; }
  FlagUp(const FlagUp&) = delete;
  FlagUp& operator=(const FlagUp&) = delete;

 private:
  bool& flag_;
};

}  // namespace

Status Edit::replace(const EntityId& entity, const Translation& value) {
  if (!is_pipeline()) {
    return make_unexpected(typed_edit::authorship("only a pipeline edit replaces what is there"));
  }
  FlagUp up(replace_);
  return set(entity, value);
}

Status Edit::set_over_generated(const EntityId& entity, const Translation& value) {
  if (!is_pipeline()) {
    return make_unexpected(
        typed_edit::authorship("only a pipeline edit takes over generated components"));
  }
  // Take-over keeps the value's own origin, so a user origin is refused.
  if (value.text.origin.is_user()) {
    return make_unexpected(typed_edit::authorship("a taken-over component keeps its generation"));
  }
  FlagUp up(take_over_);
  return set(entity, value);
}

}  // namespace tovana::scene
