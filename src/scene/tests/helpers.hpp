#pragma once
// Small fixtures the scene tests share.

#include "base/encoding.hpp"
#include "scene/codec.hpp"
#include "scene/component.hpp"
#include "scene/components/provenance.hpp"
#include "scene/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovana::scene::testing {

using Bytes = std::vector<std::uint8_t>;

inline Generation generation(std::string producer = "dev.tovana.pipeline.ocr",
                             std::optional<std::string> detail = std::nullopt,
                             std::optional<float> confidence = std::nullopt) {
  return Generation{ProducerId::create(producer).value(), std::move(detail), confidence};
}

inline Origin ocr_origin() {
  return Origin::generated(generation());
}

// A generated origin whose producer is not a namespaced name, as only storage can hold it.
inline Origin bad_producer_origin() {
  base::Writer w;
  Origin::generated(generation("x.y")).write(w);
  Bytes bytes = w.take();
  // Rewrite the producer "x.y" as "x-y": same length, no dot.
  for (auto& b : bytes) {
    if (b == '.') b = '-';
  }
  base::Reader r(bytes);
  return Origin::read(r).value();
}

template <class T>
Bytes encoded(const T& value) {
  base::Writer w;
  value.write(w);
  return w.take();
}

template <class T>
base::Decoded<T> read_bytes(const Bytes& bytes) {
  base::Reader r(bytes);
  return T::read(r);
}

// The display text of a failed read, for comparing with the encoding's messages.
template <class T>
std::string read_error(const Bytes& bytes) {
  auto result = read_bytes<T>(bytes);
  if (result) return "<read succeeded>";
  return result.error().message();
}

inline std::string deserialize(const std::string& message) {
  return "A deserialization error occured: " + message;
}

inline std::string message_of(const Status& status) {
  return status ? std::string("<ok>") : status.error().message();
}

// "invalid project: {detail}", the text of Error::Invalid.
inline std::string invalid(const std::string& detail) {
  return "invalid project: " + detail;
}

inline constexpr const char* kOk = "<ok>";

// A record holding `payload` under `schema` with no references.
inline ComponentRecord record_of(std::uint32_t schema, Bytes payload) {
  return ComponentRecord::create(schema, std::move(payload)).value();
}

inline const ReferenceContext& any_reference() {
  return ReferenceContext::accept_all();
}

inline storage::BlobId blob(std::uint8_t first) {
  base::Hash256 h{};
  h[0] = first;
  return storage::BlobId::from_hash(h);
}

inline EntityId entity(std::uint8_t last) {
  base::Uuid u;
  u.bytes[15] = last;
  return EntityId::from_uuid(u);
}

}  // namespace tovana::scene::testing
