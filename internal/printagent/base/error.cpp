/*
 * Builds errors around a shared state that is not changed once made: withCode and withDetail copy
 * it into a new one, so other holders of the same Error see no difference. A null state is
 * success, and the accessors answer it with empty values. The printf-style makers all format
 * through vstrformat.
 */
#include "printagent/base/error.h"

#include <cstdarg>
#include <cstdio>

namespace printagent::base {

Error::Error(std::string text, Code code) : state_(std::make_shared<State>(State{std::move(text), nullptr, code, {}})) {}

Error Error::wrap(std::string_view context, const Error& cause, Code code) {
  Error e;
  std::string text(context);
  text += ": ";
  text += cause.text();
  // The cause's detail is not carried over; it stays reachable through cause(). The result is a
  // failure even when cause is empty.
  e.state_ = std::make_shared<State>(
      State{std::move(text), std::make_shared<const Error>(cause), code == Code::none ? cause.code() : code, {}});
  return e;
}

Error Error::withCode(Code code) const {
  if (!state_) return {};
  Error e;
  e.state_ = std::make_shared<State>(State{state_->text, state_->cause, code, state_->detail});
  return e;
}

const std::string& Error::detail() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  return state_ ? state_->detail : empty;
}

Error Error::withDetail(std::string detail) const {
  if (!state_) return {};
  Error e;
  e.state_ = std::make_shared<State>(State{state_->text, state_->cause, state_->code, std::move(detail)});
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return state_ ? state_->text : empty;
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

std::string vstrformat(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its va_list, so it runs on a copy and leaves args for the second
  // pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One byte more for the terminator vsnprintf writes; the resize below takes it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrformat(format, args);
  va_end(args);
  return out;
}

// An empty formatted text still makes a failure, because the state is set whatever the text.
Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrformat(format, args);
  va_end(args);
  return Error(std::move(out));
}

Error errorf(Code code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrformat(format, args);
  va_end(args);
  return Error(std::move(out), code);
}

}  // namespace printagent::base
