/*
 * Serialises a reporter's label and counts as one TaskProgress JSON text and sends it on the
 * reporter's channel.
 */
#include "app/interface/progress.hpp"

namespace tovana::app {

void to_json(nlohmann::ordered_json& j, const TaskProgress& p) {
  j = nlohmann::ordered_json::object();
  j["label"] = p.label;
  j["done"] = p.done;
  j["total"] = p.total;
  j["writing"] = p.writing;
}

void Progress::send(bool writing) const {
  if (!channel_) return;
  std::string text;
  try {
    nlohmann::ordered_json j = TaskProgress(label_, done_, total_, writing);
    text = j.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  channel_->send(text);
}

}  // namespace tovana::app
