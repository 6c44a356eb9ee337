#pragma once
// A value or one error text: the shape of every fallible call in the shell, whose
// errors travel to the page as plain strings. A failure of a system call also keeps
// its error number, so that a caller can tell "absent" from "unreadable" without
// parsing the text.
// It sits below every other folder so that every layer, from the POSIX layer up,
// answers with the same type.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string text;
  int os_error = 0;  // errno of the failing system call; 0 when the failure is not one
};

inline Error err(std::string text) { return Error{std::move(text), 0}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  int os_error() const { return std::get<1>(v_).os_error; }
  // The failure, to hand on as a Result of another type.
  const Error& failure() const& { return std::get<1>(v_); }
  Error failure() && { return std::get<1>(std::move(v_)); }

  // f(T) -> U: the success value mapped; a failure passes through unchanged.
  template <class F>
  auto transform(F&& f) && {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!ok()) return Result<U>(std::move(*this).failure());
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(std::move(*this).value());
      return Result<U>();  // U is void here; naming it keeps the type dependent for every compiler
    } else {
      return Result<U>(std::forward<F>(f)(std::move(*this).value()));
    }
  }
  template <class F>
  auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (!ok()) return Result<U>(failure());
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(value());
      return Result<U>();  // U is void here; naming it keeps the type dependent for every compiler
    } else {
      return Result<U>(std::forward<F>(f)(value()));
    }
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : error_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  void operator*() const {}

  const std::string& error() const { return error_->text; }
  int os_error() const { return error_->os_error; }
  const Error& failure() const& { return *error_; }
  Error failure() && { return std::move(*error_); }

  template <class F>
  auto transform(F&& f) const {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!ok()) return Result<U>(failure());
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)();
      return Result<U>();  // U is void here; naming it keeps the type dependent for every compiler
    } else {
      return Result<U>(std::forward<F>(f)());
    }
  }

 private:
  std::optional<Error> error_;
};

}  // namespace base

// Hands a failure up to the caller, whose return type is built from an Error (any
// Result, or a type of the caller's own). Two forms:
//   ORVEL_TRY(expr);             the value, if any, is dropped
//   ORVEL_TRY(name, expr);       declares `name` bound to the success value
// It is a statement rather than an expression because ISO C++ has no statement
// expressions.
#define ORVEL_TRY_CAT2(a, b) a##b
#define ORVEL_TRY_CAT(a, b) ORVEL_TRY_CAT2(a, b)
#define ORVEL_TRY_TMP ORVEL_TRY_CAT(orvel_try_, __LINE__)
#define ORVEL_TRY_1(expr)                                   \
  if (auto&& ORVEL_TRY_TMP = (expr); !ORVEL_TRY_TMP.ok()) { \
    return std::move(ORVEL_TRY_TMP).failure();              \
  } else                                                    \
    static_cast<void>(0)
#define ORVEL_TRY_2(name, expr)                                       \
  auto&& ORVEL_TRY_TMP = (expr);                                      \
  if (!ORVEL_TRY_TMP.ok()) return std::move(ORVEL_TRY_TMP).failure(); \
  auto&& name = *std::move(ORVEL_TRY_TMP)  // NOLINT(bugprone-macro-parentheses): `name` is declared here
#define ORVEL_TRY_PICK(_1, _2, which, ...) which
#define ORVEL_TRY(...) ORVEL_TRY_PICK(__VA_ARGS__, ORVEL_TRY_2, ORVEL_TRY_1, unused)(__VA_ARGS__)
