#pragma once
// The types of command arguments and results, as the command table names them. The dispatcher
// decodes arguments by them and the type description (bindings.hpp) describes them.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovana::app {

enum class TypeKind : std::uint8_t {
  kBool,
  kU32,
  kF32,
  kF64,
  kString,
  kUnit,      // a result of nothing, answered as null
  kOptional,  // args[0], or null, or the key left out
  kList,      // an array of args[0]
  kChannel,   // a channel of the interface carrying args[0]
  kNamed,     // a record, enumeration or id named by `name`
};

struct TypeRef {
  TypeRef(TypeKind k, std::string_view n = {}, std::vector<TypeRef> a = {})
      : kind(k), name(n), args(std::move(a)) {}

  TypeKind kind;
  std::string_view name;
  std::vector<TypeRef> args;
};

inline TypeRef boolean() {
  return TypeRef(TypeKind::kBool);
}
inline TypeRef u32() {
  return TypeRef(TypeKind::kU32);
}
inline TypeRef f32() {
  return TypeRef(TypeKind::kF32);
}
inline TypeRef f64() {
  return TypeRef(TypeKind::kF64);
}
inline TypeRef string() {
  return TypeRef(TypeKind::kString);
}
inline TypeRef unit() {
  return TypeRef(TypeKind::kUnit);
}
inline TypeRef opt(TypeRef t) {
  return TypeRef(TypeKind::kOptional, {}, {std::move(t)});
}
inline TypeRef list(TypeRef t) {
  return TypeRef(TypeKind::kList, {}, {std::move(t)});
}
inline TypeRef channel(TypeRef t) {
  return TypeRef(TypeKind::kChannel, {}, {std::move(t)});
}
inline TypeRef named(std::string_view name) {
  return TypeRef(TypeKind::kNamed, name);
}

}  // namespace tovana::app
