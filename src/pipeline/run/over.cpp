/*
 * Encodes the over-allowance mark as revision 1, price then text, and finds a price refusal in an
 * error chain.
 */
#include "pipeline/run/over.hpp"

#include "pipeline/run/error.hpp"

namespace tovana::pipeline::over {

void OverAllowance::write(base::Writer& w) const {
  w.revision(1);
  w.f64(price);
  w.string(what);
}

base::Decoded<OverAllowance> OverAllowance::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  // Any revision but 1 fails; fields are read in write's order.
  if (revision != 1) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "OverAllowance"));
  }
  OverAllowance out;
  out.price = TRY(r.f64());
  out.what = TRY(r.string());
  return out;
}

std::optional<std::pair<double, bool>> price_refusal(const ErrorChain& error) {
  // Links without an API error are passed over; the first Price wins.
  for (const ErrorChain::Link& link : error.links()) {
    if (!link.api) continue;
    if (const auto* price = link.api->get_if<cloud::ApiError::Price>()) {
      return std::pair(price->credits, price->over);
    }
  }
  return std::nullopt;
}

}  // namespace tovana::pipeline::over
