#pragma once
// The mark of a page that holds more text than its price covers; the run skipped it and left it
// to the user.

#include "base/encoding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovana::pipeline {
class ErrorChain;
}

namespace tovana::pipeline::over {

struct OverAllowance {
  static constexpr std::string_view kKey = "dev.tovana.page.over";
  static constexpr std::uint32_t kSchema = 1;

  // In credits; fractions occur.
  double price = 0;
  // What was priced: "page", "read" or "translation".
  std::string what;

  void write(base::Writer& w) const;
  static base::Decoded<OverAllowance> read(base::Reader& r);

  friend bool operator==(const OverAllowance&, const OverAllowance&) = default;
};

// The first price refusal of the service in the chain: its credits and its over-allowance flag.
std::optional<std::pair<double, bool>> price_refusal(const ErrorChain& error);

}  // namespace tovana::pipeline::over
