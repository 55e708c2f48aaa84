#pragma once
// The typed component codec: the only bridge between typed component values and untyped records.
//
// Both directions validate, so no record made here holds a value that breaks its type's rules,
// and no value read from storage skips them. decode checks, in this fixed order, stopping at the
// first failure:
//
//   1. cache       a value of T cached in the record is returned as it is, with no other check;
//   2. schema      the record's schema must be 1 to T::kSchema (UnsupportedComponent otherwise);
//   3. read        one value of T from the payload's start (Codec); bytes after it are ignored;
//   4. validate    the type's rules with the caller's reference context;
//   5. references  the record's lists must equal the value's declared references, sorted and
//                  without duplicates (ReferenceMismatch);
//   6. cache       a copy is offered to the record's cache, which keeps whatever it got first.
//
// A value that fails validation or the reference check is never cached. encode validates, writes,
// makes the record with the declared references and fills its cache at once, so a component just
// written is never parsed back. The schema number is not passed to the reader: the revision inside
// the payload selects the layout.

#include "scene/component.hpp"

#include <algorithm>
#include <utility>

namespace tovana::scene::codec {

template <Component T>
Result<T> decode(const ComponentRecord& record, const ReferenceContext& context) {
  const detail::DecodeCache& cache = detail::RecordCacheAccess::cache(record);
  if (const T* cached = cache.template get<T>()) return *cached;

  if (record.schema() == 0 || record.schema() > T::kSchema) {
    return make_unexpected(
        Error(Error::UnsupportedComponent{std::string(T::kKey), record.schema()}));
  }
  base::Reader reader(record.payload());
  T value = TRY(T::read(reader));
  TRY(validate_component(value, context));

  References declared = component_references(value);
  std::sort(declared.entities.begin(), declared.entities.end());
  declared.entities.erase(std::unique(declared.entities.begin(), declared.entities.end()),
                          declared.entities.end());
  std::sort(declared.blobs.begin(), declared.blobs.end());
  declared.blobs.erase(std::unique(declared.blobs.begin(), declared.blobs.end()),
                       declared.blobs.end());
  if (!std::equal(declared.entities.begin(), declared.entities.end(), record.entities().begin(),
                  record.entities().end()) ||
      !std::equal(declared.blobs.begin(), declared.blobs.end(), record.blobs().begin(),
                  record.blobs().end())) {
    return make_unexpected(Error(Error::ReferenceMismatch{std::string(T::kKey)}));
  }

  cache.offer(value);
  return value;
}

template <Component T>
Result<ComponentRecord> encode(const T& value, const ReferenceContext& context) {
  TRY(validate_component(value, context));
  base::Writer writer;
  value.write(writer);
  References declared = component_references(value);
  ComponentRecord record = TRY(ComponentRecord::create(
      T::kSchema, writer.take(), std::move(declared.entities), std::move(declared.blobs)));
  detail::RecordCacheAccess::cache(record).offer(value);
  return record;
}

}  // namespace tovana::scene::codec
