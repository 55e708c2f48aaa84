/*
 * Builds the shelf entries the library screen receives and writes them as JSON. The constructor
 * copies a project's cached statistics together with its two folder times. Each `to_json` writes
 * its keys in insertion order, since `ordered_json` keeps that order. The statistics' cover page
 * is not copied into the entry.
 */
#include "app/library/project_summary.hpp"

namespace tovana::app {

ProjectSummary::ProjectSummary(std::string name_, const shelf::Stats& stats, shelf::Millis opened_,
                               shelf::Millis created_)
    : name(std::move(name_)),
      pages(stats.pages),
      done(stats.done),
      blocked(stats.blocked),
      bytes(stats.bytes),
      target_lang(stats.target_lang),
      glossary(stats.glossary),
      opened(opened_),
      created(created_),
      webtoon(stats.webtoon) {
  // One `EditionSummary` per `EditionStats`, in the same order.
  editions.reserve(stats.editions.size());
  for (const auto& e : stats.editions)
    editions.emplace_back(e.lang, e.done);
}

void to_json(nlohmann::ordered_json& j, const EditionSummary& e) {
  j = nlohmann::ordered_json::object();
  j["lang"] = e.lang;
  j["done"] = e.done;
}

void to_json(nlohmann::ordered_json& j, const ProjectSummary& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.name;
  j["pages"] = p.pages;
  j["done"] = p.done;
  j["blocked"] = p.blocked;
  j["bytes"] = p.bytes;
  j["target_lang"] = p.target_lang;
  // A project without a glossary is written as `"glossary":null` rather than having the key left
  // out.
  j["glossary"] = p.glossary ? nlohmann::ordered_json(*p.glossary) : nullptr;
  auto editions = nlohmann::ordered_json::array();
  for (const auto& e : p.editions)
    editions.push_back(nlohmann::ordered_json(e));
  j["editions"] = std::move(editions);
  j["opened"] = p.opened;
  j["created"] = p.created;
  j["webtoon"] = p.webtoon;
}

}  // namespace tovana::app
