#pragma once
// Propagation of errors carried in tl::expected, so happy paths read straight down:
//
//   tl::expected<Header, Error> read_header(Reader& r) {
//     auto magic = TRY(r.u64());
//     ...
//   }
//
// TRY(e) evaluates e once; on failure it returns the error from the enclosing function (the
// enclosing error type must be constructible from it), otherwise it yields the value (or
// nothing for tl::expected<void, E>). CO_TRY is the same for coroutines.
//
// GCC 12 fails to compile a co_await inside CO_TRY (an internal compiler error): await into a
// variable first, then CO_TRY(std::move(result)).

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

namespace tovana {

using tl::expected;
using tl::make_unexpected;
using tl::unexpected;

namespace detail {
template <class T>
decltype(auto) try_value(T&& e) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<T>::value_type>) {
    return;
  } else {
    return std::move(*e);
  }
}
}  // namespace detail

}  // namespace tovana

#define TOVANA_TRY_CONCAT_(a, b) a##b
#define TOVANA_TRY_CONCAT(a, b) TOVANA_TRY_CONCAT_(a, b)

// Statement expressions are a GCC and clang extension; __extension__ keeps -Wpedantic quiet.
#define TRY(...)                                                          \
  __extension__({                                                         \
    auto&& tovana_try_result_ = (__VA_ARGS__);                            \
    if (!tovana_try_result_) [[unlikely]]                                 \
      return ::tl::make_unexpected(std::move(tovana_try_result_).error()); \
    ::tovana::detail::try_value(std::move(tovana_try_result_));           \
  })

#define CO_TRY(...)                                                          \
  __extension__({                                                            \
    auto&& tovana_try_result_ = (__VA_ARGS__);                               \
    if (!tovana_try_result_) [[unlikely]]                                    \
      co_return ::tl::make_unexpected(std::move(tovana_try_result_).error()); \
    ::tovana::detail::try_value(std::move(tovana_try_result_));              \
  })
