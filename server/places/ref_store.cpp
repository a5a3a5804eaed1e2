/*
 * Answers file reads and folder listings from git's objects at one ref, running git in the place's
 * root instead of reading a working tree. A failed run becomes noSuchPath, and so does a ref
 * starting with "-", before git sees it. list calls read again for the target of each symbolic
 * link.
 */
#include "places/ref_store.h"

#include <sstream>

#include "places/git_runner.h"
#include "places/refusals.h"

namespace torvane {
namespace {

// REF:PATH as git names an object; the path never starts an option.
std::string objectName(const std::string& ref, const std::string& path) { return ref + ":" + path; }

}  // namespace

// What git can't show at the ref is not there.
Result<std::string> RefStore::read(const std::string& path) {
  if (!ref.empty() && ref[0] == '-') return Error(noSuchPath);
  auto got = gitRun(d.root, {"show", "--end-of-options", objectName(ref, path)});
  if (!got || !got->ok()) return Error(noSuchPath);
  return std::move(got->out);
}

bool RefStore::isFile(const std::string& path) { return read(path).ok(); }

Result<std::vector<Row>> RefStore::list(const std::string& path) {
  if (!ref.empty() && ref[0] == '-') return Error(noSuchPath);
  auto got = gitRun(d.root, {"ls-tree", "-l", "-z", "--end-of-options", objectName(ref, path)});
  if (!got || !got->ok()) return Error(noSuchPath);
  std::vector<Row> rows;
  std::string_view out = got->out;
  size_t at = 0;
  while (at < out.size()) {
    size_t nul = out.find('\0', at);
    std::string_view rec = out.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at);
    at = nul == std::string_view::npos ? out.size() : nul + 1;
    // A record is mode, type, object and size, then a tab and the name. With -z the name comes
    // unquoted, so it is taken whole, spaces and line breaks included.
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    std::istringstream words{std::string(rec.substr(0, tab))};
    std::string mode, type, object, size;
    if (!(words >> mode >> type >> object >> size)) continue;
    Row row;
    row.name = std::string(rec.substr(tab + 1));
    row.dir = type == "tree";
    if (!row.dir) {
      char* end = nullptr;
      long long n = strtoll(size.c_str(), &end, 10);
      // Git prints "-" as the size of a submodule, which is not a number and becomes 0.
      row.size = end && *end == '\0' ? n : 0;
      row.id = object.substr(0, 16);
    }
    // This mode marks a symbolic link, whose content in git is its target path.
    if (mode == "120000") {
      auto target = read(path.empty() ? row.name : path + "/" + row.name);
      if (target) row.link = *target;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Inner RefStore::inner(const std::string& path) { return Inner{std::make_shared<RefStore>(*this), path, true}; }

Self RefStore::self() { return Self{}; }

}  // namespace torvane
