/*
 * Stores a page's content-refusal mark and finds a refusal in an error chain. write always emits
 * revision 2 with both fields. read accepts revision 1 or 2 and leaves refunded at its default of
 * true for revision 1. refusal walks the links outermost first and returns the first service error
 * that is a content block.
 */
#include "pipeline/run/blocked.hpp"

#include "pipeline/run/error.hpp"

namespace tovana::pipeline::blocked {

void ContentBlocked::write(base::Writer& w) const {
  w.revision(2);
  w.string(category);
  w.boolean(refunded);
}

base::Decoded<ContentBlocked> ContentBlocked::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  // Any other revision is rejected with invalid_revision before a field is read.
  if (revision != 1 && revision != 2) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "ContentBlocked"));
  }
  ContentBlocked out;
  out.category = TRY(r.string());
  // A revision-1 mark stops after the category, so refunded keeps its default.
  if (revision == 2) out.refunded = TRY(r.boolean());
  return out;
}

std::optional<std::pair<std::string, bool>> refusal(const ErrorChain& error) {
  for (const ErrorChain::Link& link : error.links()) {
    if (!link.api) continue;
    if (const auto* blocked = link.api->get_if<cloud::ApiError::ContentBlocked>()) {
      return std::pair(blocked->category, blocked->refunded);
    }
  }
  return std::nullopt;
}

}  // namespace tovana::pipeline::blocked
