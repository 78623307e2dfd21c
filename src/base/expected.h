// std::expected where the standard library offers it; a small stand-in with
// the same core interface elsewhere (clang's fuzzing builds against libstdc++
// 12 do not see std::expected). Code names base::Expected / base::Unexpected,
// or better base::Result and base::Fail.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace ostrel::base {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace ostrel::base

#else
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel::base {

// Marks its content as an error, so that Expected can tell it from a value when it is constructed.
template <class E>
class Unexpected {
 public:
  template <class G = E>
    requires std::is_constructible_v<E, G>
  explicit Unexpected(G&& e) : e_(std::forward<G>(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Deduces E by value from the argument; the constructor's own parameter G says nothing about E.
template <class E>
Unexpected(E) -> Unexpected<E>;

// Alternative 0 of the variant is the value and 1 the error. Everything selects by index rather
// than by type, so T and E may be the same type.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Without the exclusion of Expected itself, a non-const Expected passed as an lvalue would match
  // U&& better than the copy constructor.
  template <class U = T>
    requires(std::is_constructible_v<T, U> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  explicit Expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  // The operators and error() skip check. Here a wrong access makes std::get throw
  // std::bad_variant_access, while std::expected leaves it undefined, so test has_value first.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }
  // On an expiring Expected the value is moved out instead of copied, which also makes this usable
  // with a move-only T.
  template <class U>
  T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

 private:
  // Ends the process where std::expected would throw std::bad_expected_access, so code built both
  // ways cannot rely on catching that.
  void check() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// With no value to store, a flag replaces the variant and e_ exists at all times. Success
// therefore needs a default constructible E, and error() then returns that default E.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  Expected(Unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const {
    if (!ok_) std::abort();
  }
  const E& error() const& { return e_; }
  E& error() & { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace ostrel::base
#endif
