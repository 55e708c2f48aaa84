#pragma once
// The typed description of the interface's commands and of the named types they reach, from which
// the interface's TypeScript bindings are generated (web/src/bindings.ts, by the tovana_bindings
// tool). Nothing reads it while the application runs.
//
// A command's description holds its interface arguments only (its context parameters are the
// native side's business) and its result as a result of the value type or the command error; the
// result of report_timing is none. Each named type is entered once in the type collection, under
// its full path, the first time a description reaches it; a generic one (string, list, result,
// channel) once with its parameter names, each use naming its own arguments.
//
// In TypeScript a record is an object type with its fields in the order its JSON writer writes
// them, an optional value is `T | null` (the key is always there), a wrapper is its field's type,
// an enumeration the union of its JSON spellings, a tagged type the union of one object type per
// variant (its tag first), a content-tagged type the union of objects holding the tag and then the
// variant's content under the content key, a tuple an array type of fixed length, a map from text
// a Record, and a list of bytes (a binary result) a Uint8Array.

#include "app/interface/command_table.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::app::bindings {

// kTuple is a fixed number of values in order (a page size's width and height), kUnit the tuple
// of none.
enum class DescKind : std::uint8_t {
  kBool,
  kU8,
  kU32,
  kU64,
  kF32,
  kF64,
  kUnit,
  kTuple,
  kOptional,
  kNamed
};

struct TypeDesc {
  TypeDesc(DescKind k, std::string p = {}, std::vector<TypeDesc> a = {})
      : kind(k), path(std::move(p)), args(std::move(a)) {}

  DescKind kind;
  std::string path;            // kNamed: the full path of the named type
  std::vector<TypeDesc> args;  // kOptional: the value; kTuple: the values; kNamed: the generics
  friend bool operator==(const TypeDesc&, const TypeDesc&) = default;
};

struct FieldDesc {
  std::string name;
  TypeDesc type;
  std::string doc;
  bool type_override = false;  // declared to the bindings by the type given here, not its own
};

enum class Shape : std::uint8_t {
  kGeneral,      // a general type (string, list, result, UUID, channel)
  kRecord,       // fields
  kWrapper,      // one field
  kEnumeration,  // variants without data, each its JSON spelling
  kTagged,       // objects whose `tag` key spells the variant, each with fields of its own
  // Objects whose `tag` key spells the variant and whose `content` key holds its data: a variant
  // without fields has no content key, one with the single field "0" holds that field's value,
  // and any other holds an object of its fields.
  kContentTagged,
  kUndescribed,  // its module has not described its fields yet
};

struct NamedType {
  std::string name;
  std::string module_path;
  std::string doc;
  std::vector<std::string> generics;
  Shape shape = Shape::kUndescribed;
  std::vector<FieldDesc> fields;
  std::vector<std::string> variants;  // kEnumeration and kTagged, in declaration order
  std::string tag;                    // kTagged and kContentTagged: the key that names the variant
  std::string content;                // kContentTagged: the key that holds the variant's data
  std::vector<std::vector<FieldDesc>> variant_fields;  // kTagged, kContentTagged: by `variants`
  bool type_override = false;  // the wrapper is declared as its field's type
};

class TypeCollection {
 public:
  // The entry at `path`, entered by `make` the first time it is asked for.
  template <class Make>
  const NamedType& enter(const std::string& path, Make&& make) {
    if (auto it = index_.find(path); it != index_.end()) return entries_[it->second].second;
    index_.emplace(path, entries_.size());
    entries_.emplace_back(path, NamedType{});
    NamedType built = make();
    entries_[index_.at(path)].second = std::move(built);
    return entries_[index_.at(path)].second;
  }

  const NamedType* find(const std::string& path) const;
  // In the order in which they were entered.
  const std::vector<std::pair<std::string, NamedType>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, NamedType>> entries_;
  std::map<std::string, std::size_t> index_;
};

struct CommandDescription {
  bool is_async = true;
  std::string name;
  std::vector<std::pair<std::string, TypeDesc>> args;  // snake_case names
  std::optional<TypeDesc> result;
  std::string doc;
  bool deprecated = false;
};

// Describes the 96 commands in table order, entering every named type they reach in `types`.
std::vector<CommandDescription> export_description(TypeCollection& types);

// The TypeScript bindings generated from the description.
std::string typescript(const std::vector<CommandDescription>& commands,
                       const TypeCollection& types);
// The same, described afresh.
std::string typescript();

}  // namespace tovana::app::bindings
