/*
 * Builds and searches chains of errors, in which each wrapper owns its cause through a shared
 * pointer. Wrappers carry the complete text in their own message but leave kind and the cancelled
 * flag at their defaults, so questions about an error have to walk the chain. ExitCode combines
 * those walks into the process exit status.
 */
#include "base/error.h"

namespace vorn {

// Plain wrappers have kind kNone, so asking for kNone also matches a wrapped error of another
// kind.
bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->kind == kind) return true;
  return false;
}

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kExists:
      return "exists";
    case ErrorKind::kNotRegular:
      return "not regular";
    case ErrorKind::kOutside:
      return "outside";
    case ErrorKind::kReadOnly:
      return "read only";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kTransport:
      return "transport";
    case ErrorKind::kBlockedAddress:
      return "blocked address";
    case ErrorKind::kBusy:
      return "busy";
    case ErrorKind::kCorrupt:
      return "corrupt";
    case ErrorKind::kFull:
      return "full";
    case ErrorKind::kIOError:
      return "i/o error";
    case ErrorKind::kSqlite:
      return "sqlite";
    case ErrorKind::kForeign:
      return "foreign";
    case ErrorKind::kForeignLog:
      return "foreign log";
    case ErrorKind::kLockTimeout:
      return "lock timeout";
    case ErrorKind::kNoTrailer:
      return "no trailer";
    case ErrorKind::kForeignHook:
      return "foreign hook";
    case ErrorKind::kUndecodable:
      return "undecodable";
    case ErrorKind::kExecLookup:
      return "executable not found";
    case ErrorKind::kCredentialNotFound:
      return "credential not found";
    case ErrorKind::kSessionExpired:
      return "session expired";
    case ErrorKind::kRetryable:
      return "retryable";
  }
  // Reached just for a value outside the enumerators. With no default label, compilers can warn
  // about an enumerator the switch lacks.
  return "unknown";
}

// The outermost coded error wins over those deeper in the chain.
const Error* Error::FindCoded() const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->coded) return e;
  return nullptr;
}

bool Error::IsCancelled() const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->cancelled) return true;
  return false;
}

Error Wrap(std::string_view prefix, Error cause) {
  Error e;
  // The text is copied before the cause is moved from on the next line.
  e.message = std::string(prefix) + ": " + cause.message;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error WrapText(std::string text, Error cause) {
  Error e;
  e.message = std::move(text);
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error CodedError(int code, Error cause) {
  Error e;
  e.message = cause.message;
  e.code = code;
  e.coded = true;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Cancelled() {
  Error e;
  e.message = "context canceled";
  // Both marks are needed: IsCancelled reads the flag, Is reads the kind.
  e.cancelled = true;
  e.kind = ErrorKind::kCancelled;
  return e;
}

int ExitCode(const Error* err) {
  if (!err) return 0;
  // Cancellation is checked before codes, so a coded error around a cancelled one still gives 0. A
  // coded error with code 0 gives 1, even if a deeper one holds 3, because FindCoded stops at the
  // first.
  if (err->IsCancelled()) return 0;
  if (const Error* c = err->FindCoded(); c && c->code != 0) return c->code;
  return 1;
}

}  // namespace vorn
