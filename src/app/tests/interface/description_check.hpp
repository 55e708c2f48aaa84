#pragma once
// Checks a JSON value, as a writer wrote it, against the interface's description of its type.

#include "app/interface/bindings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app::bindings {

inline std::string mismatch(const TypeDesc& type, const nlohmann::ordered_json& json,
                            const TypeCollection& types, const std::string& at);

// Where the object `json` differs from `fields`: its keys must be `leading` and then the fields'
// names, in order, and each field's value must match its type.
inline std::string fields_mismatch(std::string_view name, const nlohmann::ordered_json& json,
                                   const std::vector<FieldDesc>& fields,
                                   std::vector<std::string> leading, const TypeCollection& types,
                                   const std::string& at) {
  if (!json.is_object()) return fmt::format("{}: expected an object, written {}", at, json.dump());
  std::vector<std::string> written;
  for (const auto& item : json.items())
    written.push_back(item.key());
  for (const auto& f : fields)
    leading.push_back(f.name);
  if (written != leading)
    return fmt::format("{}: {} is written with the keys {}, described with {}", at, name, written,
                       leading);
  for (const auto& f : fields) {
    auto m = mismatch(f.type, json[f.name], types, at + "." + f.name);
    if (!m.empty()) return m;
  }
  return "";
}

// Where `json`, written for a value described by `type`, differs from the description; empty
// when it matches. A record must write exactly its fields' keys in their order, a non-nullable
// value must not be null, an enumeration must write one of its spellings, a tagged value its
// tag first, then exactly the fields of the variant it names, and a content-tagged value its tag,
// then its content under the content key unless its variant has no fields.
inline std::string mismatch(const TypeDesc& type, const nlohmann::ordered_json& json,
                            const TypeCollection& types, const std::string& at) {
  auto fail = [&](std::string_view expected) {
    return fmt::format("{}: expected {}, written {}", at, expected, json.dump());
  };
  switch (type.kind) {
    case DescKind::kBool:
      return json.is_boolean() ? "" : fail("a boolean");
    case DescKind::kU8:
    case DescKind::kU32:
    case DescKind::kU64:
      return json.is_number_unsigned() ? "" : fail("an unsigned number");
    case DescKind::kF32:
    case DescKind::kF64:
      return json.is_number() ? "" : fail("a number");
    case DescKind::kUnit:
      return json.is_null() ? "" : fail("null");
    case DescKind::kOptional:
      return json.is_null() ? "" : mismatch(type.args[0], json, types, at);
    case DescKind::kTuple:
      if (!json.is_array() || json.size() != type.args.size())
        return fail(fmt::format("{} values", type.args.size()));
      for (std::size_t i = 0; i < type.args.size(); ++i) {
        auto m = mismatch(type.args[i], json[i], types, fmt::format("{}[{}]", at, i));
        if (!m.empty()) return m;
      }
      return "";
    case DescKind::kNamed:
      break;
  }
  if (type.path == "std::string" || type.path == "tovana::base::Uuid")
    return json.is_string() ? "" : fail("a string");
  if (type.path == "std::vector") {
    if (!json.is_array()) return fail("a list");
    for (std::size_t i = 0; i < json.size(); ++i) {
      auto m = mismatch(type.args[0], json[i], types, fmt::format("{}[{}]", at, i));
      if (!m.empty()) return m;
    }
    return "";
  }
  if (type.path == "std::map") {
    if (!json.is_object()) return fail("a map");
    for (const auto& [key, value] : json.items()) {
      auto m = mismatch(type.args[1], value, types, fmt::format("{}[{}]", at, key));
      if (!m.empty()) return m;
    }
    return "";
  }
  const NamedType* named = types.find(type.path);
  if (!named) return fmt::format("{}: {} is not in the collection", at, type.path);
  switch (named->shape) {
    case Shape::kRecord:
      return fields_mismatch(named->name, json, named->fields, {}, types, at);
    case Shape::kWrapper:
      return mismatch(named->fields[0].type, json, types, at);
    case Shape::kEnumeration: {
      const auto& v = named->variants;
      bool spelled =
          json.is_string() && std::find(v.begin(), v.end(), json.get<std::string>()) != v.end();
      return spelled ? "" : fail(fmt::format("one of {}", v));
    }
    case Shape::kTagged:
    case Shape::kContentTagged: {
      if (!json.is_object() || !json.contains(named->tag) || !json[named->tag].is_string())
        return fail(fmt::format("an object tagged by {}", named->tag));
      const auto& v = named->variants;
      const auto variant = std::find(v.begin(), v.end(), json[named->tag].get<std::string>());
      if (variant == v.end()) return fail(fmt::format("one of {}", v));
      const auto& fields = named->variant_fields[static_cast<std::size_t>(variant - v.begin())];
      if (named->shape == Shape::kTagged)
        return fields_mismatch(named->name, json, fields, {named->tag}, types, at);
      std::vector<std::string> written, described{named->tag};
      for (const auto& item : json.items())
        written.push_back(item.key());
      if (!fields.empty()) described.push_back(named->content);
      if (written != described)
        return fmt::format("{}: {} is written with the keys {}, described with {}", at, named->name,
                           written, described);
      if (fields.empty()) return "";
      const auto& content = json[named->content];
      const std::string inside = at + "." + named->content;
      if (fields.size() == 1 && fields[0].name == "0")
        return mismatch(fields[0].type, content, types, inside);
      return fields_mismatch(named->name, content, fields, {}, types, inside);
    }
    default:
      return fmt::format("{}: {} is not described", at, named->name);
  }
}

// The named types that `roots` reach, with themselves, through generic arguments, fields and
// the variants' fields.
inline std::set<std::string> reached(std::vector<TypeDesc> pending, const TypeCollection& types) {
  std::set<std::string> seen;
  while (!pending.empty()) {
    TypeDesc t = pending.back();
    pending.pop_back();
    for (const auto& a : t.args)
      pending.push_back(a);
    if (t.kind != DescKind::kNamed || !seen.insert(t.path).second) continue;
    const NamedType* named = types.find(t.path);
    if (!named) continue;
    for (const auto& f : named->fields)
      pending.push_back(f.type);
    for (const auto& variant : named->variant_fields) {
      for (const auto& f : variant)
        pending.push_back(f.type);
    }
  }
  return seen;
}

// Those of `paths` that are missing from the collection or not described.
inline std::set<std::string> undescribed(const std::set<std::string>& paths,
                                         const TypeCollection& types) {
  std::set<std::string> out;
  for (const auto& path : paths) {
    const NamedType* named = types.find(path);
    if (!named || named->shape == Shape::kUndescribed) out.insert(path);
  }
  return out;
}

}  // namespace tovana::app::bindings
