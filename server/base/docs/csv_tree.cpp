#include "base/docs/csv_tree.h"

#include <string>

#include "base/text/strings.h"

namespace torvane {

namespace {

// One line as the record reader sees it: its bytes without the line feed, the carriage return before it, or a
// carriage return that ends the input; nl tells whether a line feed ended it.
struct Line {
  std::string_view body;
  bool nl = false;
};

class Records {
 public:
  Records(std::string_view in, char sep, bool keepOpen = false) : in_(in), sep_(sep), keepOpen_(keepOpen) {}

  size_t offset() const { return at_; }
  // The last record ended inside a quoted field.
  bool open() const { return open_; }

  // The next record's fields; false at the end of the input or at a record that cannot be read.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    Line line;
    for (;;) {
      if (at_ >= in_.size()) return false;
      line = readLine();
      if (!line.body.empty()) break;  // blank lines are passed over
    }
    std::string_view rest = line.body;
    for (;;) {
      if (rest.empty() || rest[0] != '"') {
        size_t i = rest.find(sep_);
        fields.emplace_back(rest.substr(0, i));
        if (i == std::string_view::npos) return true;
        rest.remove_prefix(i + 1);
        continue;
      }
      // A quoted field: "" is a quote, and a quote that neither ends the field nor doubles is kept as it is.
      rest.remove_prefix(1);
      std::string field;
      for (;;) {
        size_t q = rest.find('"');
        if (q != std::string_view::npos) {
          field.append(rest.substr(0, q));
          rest.remove_prefix(q + 1);
          if (!rest.empty() && rest[0] == '"') {
            field += '"';
            rest.remove_prefix(1);
          } else if (!rest.empty() && rest[0] == sep_) {
            rest.remove_prefix(1);
            fields.push_back(std::move(field));
            break;
          } else if (rest.empty()) {
            fields.push_back(std::move(field));
            return true;
          } else {
            field += '"';
          }
          continue;
        }
        // The field goes on past the line's end, its line feed kept.
        field.append(rest);
        if (line.nl) field += '\n';
        if (at_ >= in_.size()) {
          // The input ends inside the quotes.
          if (!keepOpen_) return false;
          fields.push_back(std::move(field));
          open_ = true;
          return true;
        }
        line = readLine();
        rest = line.body;
      }
    }
  }

 private:
  Line readLine() {
    size_t e = in_.find('\n', at_);
    Line l;
    if (e == std::string_view::npos) {
      l.body = in_.substr(at_);
      if (!l.body.empty() && l.body.back() == '\r') l.body.remove_suffix(1);
      at_ = in_.size();
      return l;
    }
    l.body = in_.substr(at_, e - at_);
    if (!l.body.empty() && l.body.back() == '\r') l.body.remove_suffix(1);
    l.nl = true;
    at_ = e + 1;
    return l;
  }

  std::string_view in_;
  char sep_;
  bool keepOpen_ = false, open_ = false;
  size_t at_ = 0;
};

}  // namespace

std::vector<DocNode> csvTree(std::string_view bytes, std::string_view extension) {
  Records records(bytes, lowerASCII(extension) == ".tsv" ? '\t' : ',');
  std::vector<DocNode> out;
  std::vector<std::string> fields;
  size_t start = 0;
  while (records.next(fields)) {
    DocNode n;
    n.name = "line";
    for (size_t i = 0; i < fields.size(); i++) {
      if (i) n.text += " \xC2\xB7 ";
      n.text += fields[i];
    }
    size_t end = records.offset();
    while (end > start && (bytes[end - 1] == '\n' || bytes[end - 1] == '\r')) end--;
    n.start = start;
    n.end = end;
    start = records.offset();
    out.push_back(std::move(n));
  }
  return out;
}

CsvRecords csvRecords(std::string_view bytes) {
  Records records(bytes, ',', true);
  CsvRecords out;
  std::vector<std::string> fields;
  while (records.next(fields)) out.records.push_back(fields);
  out.open = records.open();
  return out;
}

}  // namespace torvane
