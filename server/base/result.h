#pragma once
// Errors as values. A Refusal carries the HTTP status and the words to show; an
// Error keeps its refusal through wrapping, so the handler at the top still finds it.
// An error's code says what kind of failure it is, for code that acts on it; its text is for people.
#include <errno.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace torvane {

struct Refusal {
  int code = 0;
  std::string words;
};

enum class ErrorCode {
  other,
  notFound,   // no such file or folder
  exists,     // already there, or a folder that is not empty
  escapes,    // a path that leaves the folder it is confined to
  busy,       // held by someone else just now; another try may work
  tooLarge,   // a file, argument or name beyond its limit
  cancelled,  // the work was called off
  deadline,   // the work ran out of time
};

// The code of a system error number. EXDEV and ELOOP stay other here: only a confined walk knows that they mean
// the path leaves its folder.
inline ErrorCode codeOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return ErrorCode::notFound;
    case EEXIST:
    case ENOTEMPTY: return ErrorCode::exists;
    case EFBIG:
    case E2BIG:
    case EMSGSIZE:
    case ENAMETOOLONG: return ErrorCode::tooLarge;
    case ECANCELED: return ErrorCode::cancelled;
    case ETIMEDOUT: return ErrorCode::deadline;
    case EBUSY:
    case ETXTBSY: return ErrorCode::busy;
  }
  // EWOULDBLOCK is EAGAIN on Linux, so it can't be a case of its own.
  if (e == EAGAIN || e == EWOULDBLOCK) return ErrorCode::busy;
  return ErrorCode::other;
}

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::other, int sysErr = 0)
      : text_(std::move(text)), code_(code), errno_(sysErr) {}
  // A refusal's error text is its words alone. A 404 refusal says nothing is there, so it is not found too.
  Error(Refusal r)  // NOLINT: implicit on purpose
      : text_(r.words), refusal_(std::move(r)), code_(refusal_->code == 404 ? ErrorCode::notFound : ErrorCode::other) {}

  // An error of a failed system call: the code from its number, which stays on the error too.
  static Error fromErrno(int e, std::string text) { return Error(std::move(text), codeOfErrno(e), e); }
  // The same for a library's error code, whose number is a system error only in the system's own categories.
  static Error fromErrorCode(const std::error_code& ec, std::string text) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
      return fromErrno(ec.value(), std::move(text));
    return Error(std::move(text));
  }

  const std::string& text() const { return text_; }
  const std::optional<Refusal>& refusal() const { return refusal_; }
  ErrorCode code() const { return code_; }
  // The system error number it came from; 0 when none.
  int sysErr() const { return errno_; }

 private:
  friend Error wrap(const Error& err, std::string_view context);
  std::string text_;
  std::optional<Refusal> refusal_;
  ErrorCode code_ = ErrorCode::other;
  int errno_ = 0;
};

// "context: text", keeping the refusal, the code and the error number inside.
inline Error wrap(const Error& err, std::string_view context) {
  Error out = err;
  out.text_ = std::string(context) + ": " + err.text_;
  return out;
}

// An optional error: empty means success.
using Err = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}       // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}       // NOLINT
  Result(Refusal r) : v_(std::in_place_index<1>, Error(std::move(r))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace torvane
