// The one error type of the program, and the result type that carries it.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/base/stack.h"

namespace calvane {

// An error: its text, the cause it wraps, the stack recorded where it was made
// or wrapped (innermost first, at most 32 frames), and an optional typed
// payload that layers attach (an API server's status, a gRPC status, a source
// location). Immutable; copies share everything.
//
// The four ways of passing an error on:
//   return std::unexpected(r.error());     unchanged
//   Error::WithStack(cause)                same text, stack recorded here
//   Error::Wrap(cause, "message")          "message: cause", stack recorded here
//   Error::New("text")                     a new error, stack recorded here
class Error {
 public:
  // A new error whose stack starts at the caller.
  [[gnu::noinline]] static Error New(std::string text);
  // A new error without a stack, for failures reported by libraries and the
  // operating system, which the caller may then wrap.
  static Error Plain(std::string text);
  // "message: cause", with the stack recorded at the caller.
  [[gnu::noinline]] static Error Wrap(Error cause, std::string_view message);
  // The cause's text unchanged, with the stack recorded at the caller.
  [[gnu::noinline]] static Error WithStack(Error cause);
  // "message: cause" without recording a stack (the "%w" form).
  static Error Wrapf(Error cause, std::string_view message);

  // A copy of this error carrying `payload` as well.
  template <class T>
  Error With(T payload) const {
    auto rep = std::make_shared<Rep>(*rep_);
    rep->payload = std::move(payload);
    return Error(std::move(rep));
  }

  const std::string& Text() const { return rep_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }
  // Empty when this error recorded no stack itself.
  std::span<const std::uintptr_t> StackPcs() const { return rep_->stack.View(); }
  bool HasStack() const { return rep_->stack.size > 0; }

  // This error's own payload of type T, or nullptr.
  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&rep_->payload);
  }
  // The payload of type T of this error or of the nearest error it wraps.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = e->Payload<T>()) return p;
    }
    return nullptr;
  }

  // Replaces the stack; for the panic handler and tests.
  Error WithPcs(const calvane::StackPcs& pcs) const;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    calvane::StackPcs stack;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  [[gnu::noinline]] static Error make(std::string text, std::shared_ptr<const Error> cause, int skipFrames);

  std::shared_ptr<const Rep> rep_;
};

// Where an error says it comes from, for errors that know it without a stack
// (an error decoded from a peer's status). The log's error hook prefers it.
struct ErrorLocation {
  std::string file;
  int line = 0;
  std::string function;
};

// A value or an Error. Dropping one unread is a build error.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const Result&) = default;
  Result(Result&&) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;
};

// The success value of a Result<void>.
inline Result<> Ok() { return Result<>(); }

}  // namespace calvane

template <>
struct fmt::formatter<calvane::Error> : fmt::formatter<std::string_view> {
  auto format(const calvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
