#pragma once
// HTTP header fields with canonical names ("content-type" -> "Content-Type").
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane {

std::string canonicalKey(std::string_view key);
bool equalFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  // A copy has the fields only; the storage kept for reuse stays with the original.
  Headers(const Headers& o) : fields_(o.begin(), o.end()), n_(o.n_) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) {
      fields_.assign(o.begin(), o.end());
      n_ = o.n_;
    }
    return *this;
  }
  Headers(Headers&& o) noexcept : fields_(std::move(o.fields_)), n_(std::exchange(o.n_, 0)) { o.fields_.clear(); }
  Headers& operator=(Headers&& o) noexcept {
    if (this != &o) {
      fields_ = std::move(o.fields_);
      n_ = std::exchange(o.n_, 0);
      o.fields_.clear();
    }
    return *this;
  }

  // The first value of the field, "" when absent.
  std::string get(std::string_view key) const;
  // The first value of the field, null when absent; valid until the fields change.
  const std::string* find(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces every value of the field. A value given as text to copy must not be one of these fields' own.
  void set(std::string_view key, std::string value);
  void set(std::string_view key, std::string_view value);
  void set(std::string_view key, const char* value) { set(key, std::string_view(value)); }
  void add(std::string_view key, std::string value);
  void add(std::string_view key, std::string_view value);
  void add(std::string_view key, const char* value) { add(key, std::string_view(value)); }
  void del(std::string_view key);
  // No fields; the text they held is kept to hold the next ones (a connection's answers reuse one set).
  void clear();
  bool empty() const { return n_ == 0; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.begin() + std::ptrdiff_t(n_); }

 private:
  // A field at the end named key canonically, made in storage kept from earlier fields when there is some.
  Field& fresh(std::string_view key);
  // The first n_ are the fields; those after them are storage kept from earlier fields, in the order they stood,
  // so that a connection's next request or answer, whose fields come in the same order, finds each name there.
  std::vector<Field> fields_;
  size_t n_ = 0;
};

}  // namespace torvane
