// Every quoted include of server/ points down the declared layer order, or is one of the known
// upward ones, which may only go away.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;

namespace torvane::testing {
namespace {

// Comes in from the build as a string literal. The paths read below are built on it.
const std::string kSource = TORVANE_SOURCE_DIR;

// The folders between the layer markers of docs/layers.md, lowest first.
std::vector<std::string> layerOrder(const std::string& doc) {
  std::vector<std::string> out;
  auto from = doc.find("<!-- layers -->");
  auto to = doc.find("<!-- /layers -->");
  // With a marker missing the order is empty, and the size check in the first test fails instead
  // of passing on nothing.
  if (from == std::string::npos || to == std::string::npos) return out;
  std::istringstream lines(doc.substr(from, to - from));
  // A line that starts with "- `base`" yields "base". An indented item or one without backquotes
  // is passed over.
  std::regex item(R"(^- `([a-z_]+)`)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, item)) out.push_back(m[1]);
  return out;
}

struct Include {
  std::string file, header;
};

std::vector<Include> includesOf(const std::string& root) {
  std::vector<Include> out;
  std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    // Relative to server/ and with forward slashes, a path such as "live/chat_files.h" has the
    // same form as the name in an include line, so folderOf can split both.
    std::string rel = fs::relative(e.path(), root).generic_string();
    std::istringstream lines(slurp(e.path()));
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, m, quoted)) out.push_back({rel, m[1]});
  }
  return out;
}

std::string folderOf(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The rank of a path's folder in the order; the top for files right in server/, -1 for an unknown folder.
int rankOf(const std::map<std::string, int>& ranks, const std::string& path) {
  std::string folder = folderOf(path);
  // With three layers the ranks are 0 to 2 and a file right in server/ gets 3, so it may include
  // them all, while a layer that includes it points up.
  if (folder.empty()) return int(ranks.size());
  auto it = ranks.find(folder);
  return it == ranks.end() ? -1 : it->second;
}

std::set<std::string> knownUpward() {
  std::set<std::string> out;
  std::istringstream lines(slurp(kSource + "/tests/layers/upward.txt"));
  // What remains must match "file -> header" to the character, spaces included, as the second test
  // builds it.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

TEST(Layers, EveryFolderHasItsPlaceInTheOrder) {
  auto order = layerOrder(slurp(kSource + "/docs/layers.md"));
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), "base");
  std::set<std::string> listed(order.begin(), order.end());
  // In the rank map of the next test a second entry would silently overwrite the first one's rank.
  EXPECT_EQ(listed.size(), order.size()) << "a layer is listed twice";
  for (const auto& e : fs::directory_iterator(kSource + "/server")) {
    if (e.is_directory()) {
      EXPECT_TRUE(listed.count(e.path().filename().string())) << e.path().filename() << " is in no layer";
    }
  }
}

TEST(Layers, IncludesPointDownTheOrder) {
  auto order = layerOrder(slurp(kSource + "/docs/layers.md"));
  std::map<std::string, int> ranks;
  for (size_t i = 0; i < order.size(); ++i) ranks[order[i]] = int(i);
  auto known = knownUpward();
  std::set<std::string> seen;
  for (const auto& inc : includesOf(kSource + "/server")) {
    int from = rankOf(ranks, inc.file), to = rankOf(ranks, inc.header);
    // Equal ranks pass, so a folder may include itself. A header in an unlisted folder has rank -1
    // and is skipped; unlisted folders of server/ are caught by the test above.
    if (from < 0 || to < 0 || to <= from) continue;
    std::string line = inc.file + " -> " + inc.header;
    seen.insert(line);
    EXPECT_TRUE(known.count(line)) << "includes up the layer order: " << line;
  }
  // The list is checked the other way round too, so an entry whose include is gone fails until it
  // is removed.
  for (const auto& line : known) {
    EXPECT_TRUE(seen.count(line)) << "no longer upward, take it off tests/layers/upward.txt: " << line;
  }
}

}  // namespace
}  // namespace torvane::testing
