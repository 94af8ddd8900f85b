#pragma once
// Result<T>: a T or an Error (std::expected is not in g++ 12's library).
//
//   Result<int> Parse(std::string_view s);
//   GXR_ASSIGN_OR_RETURN(int n, Parse(text));
//   GXR_RETURN_IF_ERROR(DoThing());
//
// Result<void> (alias Status) holds nothing or an Error.
// Accessing value() of an errored Result is a bug and aborts.

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace gxr {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}  // NOLINT
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    if (ok()) std::abort();
    return std::get<1>(v_);
  }
  T& value() & {
    if (!ok()) std::abort();
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) std::abort();
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) std::abort();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& e) : err_(e) {}  // NOLINT
  Result(Error&& e) : err_(std::move(e)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) std::abort();
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status OkStatus() { return Status(); }

namespace internal {
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const Result<T>& r) { return r.error(); }
template <class T>
bool IsOk(const Result<T>& r) { return r.ok(); }
}  // namespace internal

}  // namespace gxr

#define GXR_CONCAT_INNER_(a, b) a##b
#define GXR_CONCAT_(a, b) GXR_CONCAT_INNER_(a, b)

// Returns the Error of `expr` (a Result<...>) from the current function.
#define GXR_RETURN_IF_ERROR(expr)                                         \
  do {                                                                    \
    auto&& gxr_status_ = (expr);                                          \
    if (!gxr_status_.ok()) return ::gxr::internal::ErrorOf(gxr_status_);  \
  } while (0)

// Like GXR_RETURN_IF_ERROR but wraps the error with a step name first.
#define GXR_RETURN_IF_ERROR_WRAP(expr, step)                                         \
  do {                                                                               \
    auto&& gxr_status_ = (expr);                                                     \
    if (!gxr_status_.ok())                                                           \
      return ::gxr::Error::Wrap((step), ::gxr::internal::ErrorOf(gxr_status_));      \
  } while (0)

#define GXR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()

// GXR_ASSIGN_OR_RETURN(auto x, FunctionReturningResult());
#define GXR_ASSIGN_OR_RETURN(lhs, expr) \
  GXR_ASSIGN_OR_RETURN_IMPL_(GXR_CONCAT_(gxr_result_, __LINE__), lhs, expr)
