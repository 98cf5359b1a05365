// A small success-or-error value shaped like std::expected, which clang 14's library lacks.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace murva {

// Tags a value as the error, so a Result whose value and error types match still knows which one
// it holds.
template <class E>
struct Unexpected {
  E error;
};

// The type decays, so unexpected("bad") makes an Unexpected<const char*>, which a
// Result<std::string> accepts by building its string error from the pointer.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Holds exactly one of a value (variant index 0) or an error (index 1); asking value() of an
// error, or error() of a value, throws std::bad_variant_access from std::get.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // Returns a copy of the value, or the fallback converted to T when an error is held.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// For operations with no value: a default-constructed Result is success, and error() returns a
// default-constructed E while ok_ is true.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : error_(std::move(e.error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace murva
