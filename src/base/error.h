#pragma once
// Errors are values: every fallible call returns Result<T>.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

// What went wrong, for a caller that acts on it; the message says it to the user. Checked by the
// compiler, so a kind that nothing produces cannot be matched by a typo.
enum class ErrorKind : unsigned char {
  kNone,
  kCancelled,
  kNotFound,            // a file, program or row that is not there
  kExists,              // an exclusive create met a file
  kNotRegular,          // a pipe, device, socket, folder or link where a regular file was wanted
  kOutside,             // a path that leads out of the folder it must stay in
  kReadOnly,            // a file without write permission
  kTooLarge,            // over a size limit
  kTimeout,             // a deadline passed
  kTransport,           // an HTTP request that got no reply
  kBlockedAddress,      // a connection refused by the address policy
  kBusy,                // the database is locked by another process
  kCorrupt,             // the database is damaged
  kFull,                // the disk is full
  kIOError,             // the database could not be read or written
  kSqlite,              // any other database error
  kForeign,             // a database that is not vorn's
  kForeignLog,          // a write-ahead log that does not continue the database file beside it
  kLockTimeout,         // the repository lock stayed held
  kNoTrailer,           // a commit without a revision trailer
  kForeignHook,         // a hook slot that holds someone else's hook (subject: its name)
  kUndecodable,         // a stored file that does not decode
  kExecLookup,          // a program not found on the search path
  kCredentialNotFound,  // no secret stored under that service and account
  kSessionExpired,      // the cloud session's token has expired
  kRetryable,           // a failure the next attempt may not meet
};

// The kind's name, for test failures and logs.
std::string_view ErrorKindName(ErrorKind kind);

struct Error {
  std::string message;                 // the full text shown to users
  std::shared_ptr<const Error> cause;  // wrapped error, if any
  int code = 0;                        // exit code carried by a coded error
  bool coded = false;
  bool cancelled = false;
  ErrorKind kind = ErrorKind::kNone;
  std::string subject;  // what a kind is about, where it names something (a hook's name)

  const std::string& text() const { return message; }
  const char* what() const { return message.c_str(); }
  // True when this error or one it wraps is of the kind.
  bool Is(ErrorKind kind) const;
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

inline Error Err(std::string message, ErrorKind kind = ErrorKind::kNone) {
  Error e;
  e.message = std::move(message);
  e.kind = kind;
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
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Err(std::move(message), kind));
}

// 0 for no error or cancellation, a non-zero code of a wrapped coded error, else 1.
int ExitCode(const Error* err);
inline int ExitCode(const std::optional<Error>& err) { return ExitCode(err ? &*err : nullptr); }

}  // namespace vorn
