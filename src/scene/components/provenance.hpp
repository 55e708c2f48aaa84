#pragma once
// Who wrote a value: the user, or a pipeline producer with its stamp.
//
// Origin is stored as revision 1 and a variant index, 0 for User (the bytes 01 00) and 1 for
// Generated, which is followed by the Generation: its revision 1, the producer id, an optional
// detail text and an optional 32-bit confidence. Reading never validates; the codec validates a
// component, and so its origins, right after reading it.

#include "base/encoding.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tovana::scene {

// The stamp of a pipeline producer.
struct Generation {
  ProducerId producer;
  // Free text of the producer (the stages put their model name there): at most 4096 bytes, no NUL.
  std::optional<std::string> detail;
  // Finite, from 0 to 1.
  std::optional<float> confidence;

  // Equal when producer, detail and confidence are; confidences compare as floats.
  friend bool operator==(const Generation&, const Generation&) = default;
};

class Origin {
 public:
  struct User {
    friend bool operator==(const User&, const User&) = default;
  };

  // The user origin.
  Origin() = default;
  static Origin user() { return Origin(); }
  static Origin generated(Generation generation) { return Origin(std::move(generation)); }

  bool is_user() const { return std::holds_alternative<User>(v_); }
  // The producer's stamp, none for the user.
  const Generation* generation() const { return std::get_if<Generation>(&v_); }

  // A generated origin needs a namespaced producer ("invalid producer: {}"), and a detail and
  // confidence within bounds ("generation metadata is invalid").
  Status validate() const;

  void write(base::Writer& w) const;
  static base::Decoded<Origin> read(base::Reader& r);

  friend bool operator==(const Origin&, const Origin&) = default;

 private:
  explicit Origin(Generation generation) : v_(std::move(generation)) {}
  std::variant<User, Generation> v_;
};

// A value together with the origin of whoever wrote it. It is stored as the value's own encoding
// immediately followed by the origin, with no revision number of its own. The scene uses it with
// text.
template <class T>
struct Authored {
  T value;
  Origin origin;

  void write(base::Writer& w) const;
  static base::Decoded<Authored> read(base::Reader& r);

  friend bool operator==(const Authored&, const Authored&) = default;
};

template <class T>
void Authored<T>::write(base::Writer& w) const {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else {
    value.write(w);
  }
  origin.write(w);
}

template <class T>
base::Decoded<Authored<T>> Authored<T>::read(base::Reader& r) {
  Authored out;
  if constexpr (std::is_same_v<T, std::string>) {
    out.value = TRY(r.string());
  } else {
    out.value = TRY(T::read(r));
  }
  out.origin = TRY(Origin::read(r));
  return out;
}

}  // namespace tovana::scene
