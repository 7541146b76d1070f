// A value or the text of what went wrong, returned instead of hidden error state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct Error {
  std::string text;   // the platform's description, shown to users as {reason}
  bool gone = false;  // the device has gone away (adapter pulled out, hang-up)
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

}  // namespace qv
