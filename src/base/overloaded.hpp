#pragma once
// Builds one visitor for std::visit out of several lambdas.

namespace tovana::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tovana::base
