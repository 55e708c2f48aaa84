#pragma once
// The mark of a page that the service's content check refused; the interface shows it skipped.

#include "base/encoding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovana::pipeline {
class ErrorChain;
}

namespace tovana::pipeline::blocked {

// Stored at revision 2: category, refunded. A revision-1 mark holds the category alone and reads
// as refunded, which is what the service did for every refusal before it could say otherwise.
struct ContentBlocked {
  static constexpr std::string_view kKey = "dev.tovana.page.blocked";
  static constexpr std::uint32_t kSchema = 2;

  std::string category;
  // False when the page's credit was used because the page had been read already.
  bool refunded = true;

  void write(base::Writer& w) const;
  static base::Decoded<ContentBlocked> read(base::Reader& r);

  friend bool operator==(const ContentBlocked&, const ContentBlocked&) = default;
};

// The first content refusal of the service in the chain, outermost first.
std::optional<std::pair<std::string, bool>> refusal(const ErrorChain& error);

}  // namespace tovana::pipeline::blocked
