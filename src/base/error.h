#pragma once
// Errors are values: every fallible call returns Result<T>.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

struct Error {
  std::string message;                 // the full text shown to users
  std::shared_ptr<const Error> cause;  // wrapped error, if any
  int code = 0;                        // exit code carried by a coded error
  bool coded = false;
  bool cancelled = false;
  std::string kind;  // machine tag for matching ("not_found", "busy", ...)

  const std::string& text() const { return message; }
  const char* what() const { return message.c_str(); }
  // True when this error or one it wraps carries the tag.
  bool Is(std::string_view tag) const;
  // The first coded error of the wrap chain, if any.
  const Error* FindCoded() const;
  bool IsCancelled() const;
};

// std::expected that the compiler will not let a caller drop: a result left unread is a failure
// that could pass for success. Drop one on purpose with (void) and a reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // A plain std::expected of the same types converts to it.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Error Err(std::string message, std::string kind = {}) {
  Error e;
  e.message = std::move(message);
  e.kind = std::move(kind);
  return e;
}

// "prefix: cause", keeping the chain.
Error Wrap(std::string_view prefix, Error cause);
// A custom text over a cause, keeping the chain (for forms like "%s %s: %w\n%s").
Error WrapText(std::string text, Error cause);
// An error carrying a process exit code; its text is the cause's.
Error CodedError(int code, Error cause);
Error Cancelled();

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, std::string kind = {}) {
  return std::unexpected<Error>(Err(std::move(message), std::move(kind)));
}

// 0 for no error or cancellation, a non-zero code of a wrapped coded error, else 1.
int ExitCode(const Error* err);
inline int ExitCode(const std::optional<Error>& err) { return ExitCode(err ? &*err : nullptr); }

}  // namespace vorn
