// The one way a call across a module boundary reports an expected failure:
// a value or an error, never both, and never an exception for a failure
// the caller is meant to handle.
//
// std::expected would do, but the compilers the service is built with
// (g++ 12 in C++20 mode) do not have it; this is the small part of it that
// the service uses, with the same names (has_value, value, error), so that
// it can give way to std::expected without touching its callers' logic.
// The default error is a message meant for operators (Error).

#ifndef KORVANE_CORE_RESULT_H_
#define KORVANE_CORE_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvane {

// A failure as a text for operators.
struct Error {
  std::string message;
};

// Holds either a T or an E. Check ok() (or has_value()) before value();
// error() only on a failure. E must not be T.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  // The value, as value() gives it. Precondition: ok().
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The value, or `fallback` on a failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(data_)
                : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return ok() ? std::get<0>(std::move(data_))
                : static_cast<T>(std::forward<U>(fallback));
  }
  // Precondition: !ok().
  const E& error() const {
    assert(!ok());
    return std::get<1>(data_);
  }

 private:
  std::variant<T, E> data_;
};

// A call that gives nothing back but may fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  // Precondition: !ok().
  const E& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace korvane

#endif  // KORVANE_CORE_RESULT_H_
