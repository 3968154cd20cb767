/*
 * Builds error chains by copying the cause into shared storage, and tests a chain by walking it
 * from the outermost error inward.
 */
#include "base/error.h"

namespace tandemoor {

Error Error::Wrap(std::string prefix, const Error& cause) {
  Error e(std::move(prefix) + ": " + cause.text_);
  // The wrapper's own kind stays Other, so kind() no longer shows the cause's condition; Is()
  // finds it through this link.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error ErrEOF() { return Error("EOF", ErrKind::EndOfStream); }
Error ErrUnexpectedEOF() { return Error("unexpected EOF", ErrKind::UnexpectedEOF); }
Error ErrTimeout() { return Error("i/o timeout", ErrKind::Timeout); }
Error ErrDeadline() { return Error("context deadline exceeded", ErrKind::Timeout); }
Error ErrCanceled() { return Error("context canceled", ErrKind::Canceled); }
Error ErrClosed() { return Error("use of closed network connection", ErrKind::Closed); }
Error ErrNoRows() { return Error("sql: no rows in result set", ErrKind::NoRows); }

}  // namespace tandemoor
