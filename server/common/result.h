// Result types: every operation returns a value or an Error whose text is a
// finished sentence for the user. No exception leaves a unit.
//
// Result<T> follows the shape of std::expected (which not every compiler of
// the project's toolchains ships yet): `if (!r) return r.error();`, `*r`, `r->`.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kovira {

struct Error {
  std::string message;  // finished sentence, shown to the user as it stands
  int code = 0;         // platform error number when the error came from the system (errno), else 0
};

// The failing side of a Result, convertible to any Result<T>.
struct Unexpected {
  Error error;
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                               !std::is_same_v<std::decay_t<U>, Result> &&
                                               !std::is_same_v<std::decay_t<U>, Unexpected> &&
                                               !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected u) : state_(std::in_place_index<1>, std::move(u.error)) {}
  Result(Error e) : state_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(state_); }
  Error& error() { assert(!has_value()); return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : error_(std::move(u.error)), failed_(true) {}
  Result(Error e) : error_(std::move(e)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { assert(failed_); return error_; }
  Error& error() { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

// Builds the failing side of a Result.
inline Unexpected failure(std::string message, int code = 0) { return Unexpected{Error{std::move(message), code}}; }

// The platform's description of a system error number (lower-case first letter, as Go-style texts read).
std::string systemErrorText(int code);

// A failure carrying the platform's text for `code`, after an optional prefix such as "open x: ".
Unexpected systemFailure(int code, const std::string& prefix = {});

}  // namespace kovira
