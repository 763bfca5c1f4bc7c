// Expected<T, E>: the result of a fallible call. It is tl::expected marked [[nodiscard]], so a call
// whose value or error nobody looks at does not compile (warnings are errors in CI); a result that
// is dropped on purpose says so with a (void) cast. It converts to and from tl::expected, and an
// and_then chain stays Expected. A value type like any other: no thread rules of its own.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace zor {

template <class T, class E>
class [[nodiscard]] Expected : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  Expected(const Base& b) : Base(b) {}
  Expected(Base&& b) : Base(std::move(b)) {}

  template <class F>
  auto and_then(F&& f) & {
    return chain(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) const& {
    return chain(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) && {
    return chain(std::move(*this), std::forward<F>(f));
  }

 private:
  // tl's own and_then accepts only a callable that answers tl::expected itself.
  template <class Self, class F>
  static auto chain(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      using R = std::remove_cvref_t<std::invoke_result_t<F>>;
      if (!self.has_value()) return R(tl::unexpect, std::forward<Self>(self).error());
      return std::invoke(std::forward<F>(f));
    } else {
      using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
      if (!self.has_value()) return R(tl::unexpect, std::forward<Self>(self).error());
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
  }
};

}  // namespace zor
