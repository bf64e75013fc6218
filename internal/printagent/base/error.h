// Errors as values: an empty Error means success, a non-empty one carries the
// text the user or log sees and, when it wraps another error, that cause.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "printagent/base/error_code.h"

// Format checking for printf-style functions. mingw's GCC checks "printf"
// against the Microsoft runtime, which lacks %zu and %lld; the C++ runtime
// formats in the GNU way there, so check that way.
#if defined(__MINGW32__) && !defined(__clang__)
#define PRINTAGENT_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define PRINTAGENT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace printagent::base {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, Code code = Code::none);

  // "context: cause", with the cause kept reachable through cause() for a
  // caller that asks what went wrong underneath. The code is the cause's
  // unless the context chooses one.
  static Error wrap(std::string_view context, const Error& cause, Code code = Code::none);

  explicit operator bool() const { return state_ != nullptr; }  // true on failure
  const std::string& text() const;
  const char* c_str() const { return text().c_str(); }
  const Error* cause() const;
  Code code() const { return state_ ? state_->code : Code::none; }
  // The same error under another code.
  Error withCode(Code code) const;
  // What exactly was wrong, for the developer reading an answer whose text
  // stays fixed ("invalid json" with "port: expected an integer").
  const std::string& detail() const;
  Error withDetail(std::string detail) const;

 private:
  struct State {
    std::string text;
    std::shared_ptr<const Error> cause;
    Code code = Code::none;
    std::string detail;
  };
  std::shared_ptr<const State> state_;
};

// printf-style formatting into a std::string; the one such helper, which
// the logs and the error texts all use.
std::string strformat(const char* format, ...) PRINTAGENT_PRINTF(1, 2);
std::string vstrformat(const char* format, va_list args);

// Error with a formatted text.
Error errorf(const char* format, ...) PRINTAGENT_PRINTF(1, 2);
Error errorf(Code code, const char* format, ...) PRINTAGENT_PRINTF(2, 3);

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(state_);
  }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace printagent::base
