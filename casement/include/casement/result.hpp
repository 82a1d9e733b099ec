// A value or an error text. The shell reports its failures as values, never by throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace casement {

// Expected holds either a value or an Error in one variant, with index 0 for the value and 1 for
// the error, and has_value and the bool conversion test that index. Expected<void> keeps only an
// optional error text, so a default-built one counts as success.
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // value() and operator-> read the variant with std::get, so calling them on an error throws
  // std::bad_variant_access, as error() does on a value.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error.message)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Precondition: has_value() is false, because on success error_ is empty.
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace casement
