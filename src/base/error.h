// Errors as values. An Error carries its text and, when it wraps another
// error, that cause, so callers can ask whether a failure was ultimately an
// end of stream, a time-out, a closed connection or a missing row.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tandemoor {

// Conditions callers test for through any number of wrapping layers.
enum class ErrKind {
  Other,
  EndOfStream,    // the stream ended cleanly before the first byte
  UnexpectedEOF,  // the stream ended in the middle of something
  Timeout,        // a deadline passed (network time-out or context deadline)
  Canceled,       // the context was cancelled
  Closed,         // the connection or object was closed locally
  NoRows,         // a query found nothing
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrKind kind = ErrKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  // "prefix: cause", keeping the cause attached.
  static Error Wrap(std::string prefix, const Error& cause);

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  ErrKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of the given kind.
  bool Is(ErrKind kind) const;

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::Other;
  std::shared_ptr<const Error> cause_;
};

// The well-known conditions, with the texts the protocol's logs and events show.
Error ErrEOF();            // "EOF"
Error ErrUnexpectedEOF();  // "unexpected EOF"
Error ErrTimeout();        // "i/o timeout"
Error ErrDeadline();       // "context deadline exceeded" (a Timeout)
Error ErrCanceled();       // "context canceled"
Error ErrClosed();         // "use of closed network connection"
Error ErrNoRows();         // "sql: no rows in result set"

// A value or the error that took its place. [[nodiscard]]: a result that
// is dropped is a failure nobody looked at, so the compiler refuses it; a
// caller that means to ignore one says so with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What the monadic operations of std::expected hand back.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(prefix), cause));
}

namespace detail {
template <class T>
T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tandemoor

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (nothing for Status).
#define TRY(expr)                                                        \
  ({                                                                     \
    auto _try_r = (expr);                                                \
    if (!_try_r.has_value()) return std::unexpected(std::move(_try_r.error())); \
    ::tandemoor::detail::take(std::move(_try_r));                        \
  })

// TRY_WRAP(expr, "prefix"): as TRY, but the error becomes "prefix: cause".
#define TRY_WRAP(expr, prefix)                                           \
  ({                                                                     \
    auto _try_r = (expr);                                                \
    if (!_try_r.has_value())                                             \
      return std::unexpected(::tandemoor::Error::Wrap((prefix), _try_r.error())); \
    ::tandemoor::detail::take(std::move(_try_r));                        \
  })
