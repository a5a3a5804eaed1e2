#pragma once
// HTTP header fields with canonical names ("content-type" -> "Content-Type").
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

  // The first value of the field, "" when absent.
  std::string get(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces every value of the field.
  void set(std::string_view key, std::string value);
  void add(std::string_view key, std::string value);
  void del(std::string_view key);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace torvane
