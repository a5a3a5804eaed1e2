#pragma once
// Errors as values. A Refusal carries the HTTP status and the words to show; an
// Error keeps its refusal through wrapping, so the handler at the top still finds it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace torvane {

struct Refusal {
  int code = 0;
  std::string words;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A refusal's error text is its words alone.
  Error(Refusal r) : text_(r.words), refusal_(std::move(r)) {}  // NOLINT: implicit on purpose

  const std::string& text() const { return text_; }
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  friend Error wrap(const Error& err, std::string_view context);
  std::string text_;
  std::optional<Refusal> refusal_;
};

// "context: text", keeping the refusal inside.
inline Error wrap(const Error& err, std::string_view context) {
  Error out(std::string(context) + ": " + err.text_);
  out.refusal_ = err.refusal_;
  return out;
}

// An optional error: empty means success.
using Err = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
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

 private:
  std::variant<T, Error> v_;
};

}  // namespace torvane
