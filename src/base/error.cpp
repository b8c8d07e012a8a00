#include "base/error.h"

namespace vorn {

bool Error::Is(std::string_view tag) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->kind == tag) return true;
  return false;
}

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
  e.cancelled = true;
  e.kind = "cancelled";
  return e;
}

int ExitCode(const Error* err) {
  if (!err) return 0;
  if (err->IsCancelled()) return 0;
  if (const Error* c = err->FindCoded(); c && c->code != 0) return c->code;
  return 1;
}

}  // namespace vorn
