// Failures travel as values: an operation returns either its result or one message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tidewell {

// Carries an outcome by value: callers test ok() first, then read value() or error(). Both
// constructors are implicit, so a function can return a plain T or a Failure directly.
struct Failure {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok(). On a failure std::get throws std::bad_variant_access, as error() does on a
  // success.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Unlike the general template, this never throws: after a success it returns an empty string.
  const std::string& error() const { return failure_.message; }

 private:
  Failure failure_;
  bool ok_ = true;
};

}  // namespace tidewell
