/*
 * Gives the project one Result and Status under two implementations, chosen by whether the library
 * defines __cpp_lib_expected. Functions return a value or error(text), which converts to a Result
 * of whatever type the function declares. Callers test the result first, then read the value or
 * the error text. Both branches must keep to the same names, because code including this header
 * compiles against either one.
 */
#pragma once
// Errors are values: a Result holds either the value or the error's display text.
#include <string>
#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace marvolin {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> error(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace marvolin

#else
// Compilers whose standard library lacks std::expected (clang 14 on libstdc++ 12, used for the
// fuzz builds) get this small stand-in with the members the project uses.
#include <type_traits>
#include <variant>

namespace marvolin {

// A type of its own, so that a Result<std::string> can tell an error text from a string value.
struct Unexpected {
  std::string text;
};

inline Unexpected error(std::string text) { return Unexpected{std::move(text)}; }

// Index 0 of the variant is the value and index 1 the error. Access goes by index because T may
// itself be std::string, which would make access by type ambiguous.
template <class T>
class Expected {
 public:
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Shuts out Expected itself, so copies and moves use their own constructors, and Unexpected,
  // which must become an error and not a value.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  Expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}  // NOLINT
  Expected(Unexpected e) : v_(std::in_place_index<1>, std::move(e.text)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get throws std::bad_variant_access when the Expected holds an error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  std::string& error() & { return std::get<1>(v_); }
  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& u) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(u));
  }

 private:
  std::variant<T, std::string> v_;
};

// A variant cannot hold void, so a flag and a text do its work. Default construction means
// success, which is what returning {} gives.
template <>
class Expected<void> {
 public:
  Expected() = default;
  Expected(Unexpected e) : ok_(false), error_(std::move(e.text)) {}  // NOLINT
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  void operator*() const {}
  std::string& error() & { return error_; }
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }

 private:
  bool ok_ = true;
  std::string error_;
};

template <class T>
using Result = Expected<T>;
using Status = Expected<void>;

}  // namespace marvolin

#endif
