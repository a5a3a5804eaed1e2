// The document readers beside one plain pass over the same bytes (copy them in and count their newlines), at
// one, four and sixteen times the size, so both the rate and how it grows with the input show. The rate is the
// read's; the rate with the drop of what was read beside it. The first size comes again last: the first time it
// runs on an allocator that still hands fresh pages to every read, as a process just started does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/docs/csv_tree.h"
#include "base/docs/html_tree.h"
#include "places/store.h"
#include "protocol/node_paths.h"

using namespace torvane;

namespace {

// A page of the shape sites have: nested sections, paragraphs with inline marks and links, lists, tables,
// comments, a script and a style, character references.
std::string page(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  static const char* words[] = {"place", "agent", "river",       "paper", "north",  "quiet", "table", "green",
                                "light", "stone", "caf&eacute;", "&amp;", "x&lt;y", "open",  "files", "seven"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
      if (i) s += ' ';
      int k = pick(12);
      std::string w = words[pick(16)];
      if (k == 0) s += "<a href=\"/k/w/page" + std::to_string(pick(999)) + ".html\" class=link>" + w + "</a>";
      else if (k == 1) s += "<b>" + w + "</b>";
      else if (k == 2) s += "<em class='e'>" + w + "</em>";
      else if (k == 3) s += "<span data-n=" + std::to_string(pick(99)) + ">" + w + "</span>";
      else s += w;
    }
    return s;
  };
  std::string out =
      "<!doctype html>\n<html lang=en><head><meta charset=utf-8><title>A page</title>\n"
      "<style>body{margin:0} p>a{color:red}</style>\n<script>if (a<b) { run(); }</script></head>\n"
      "<body>\n";
  while (out.size() < bytes) {
    out += "<section id=s" + std::to_string(pick(100000)) + "><h2>" + sentence(4) + "</h2>\n";
    for (int i = 0, n = 2 + pick(4); i < n; i++) out += "<p>" + sentence(12 + pick(30)) + "\n";
    if (pick(3) == 0) {
      out += "<ul>\n";
      for (int i = 0, n = 3 + pick(5); i < n; i++) out += "<li>" + sentence(5) + "\n";
      out += "</ul>\n";
    }
    if (pick(4) == 0) {
      out += "<table><tr><th>a<th>b<th>c\n";
      for (int i = 0, n = 3 + pick(6); i < n; i++) out += "<tr><td>" + sentence(2) + "<td>1<td>" + sentence(1) + "\n";
      out += "</table>\n";
    }
    if (pick(5) == 0) out += "<!-- a note <b>kept out</b> -->\n<img src=pic.png alt=\"\"><br>\n";
    out += "<div class=\"wrap\"><div class=inner>" + sentence(8) + "</div></div></section>\n";
  }
  out += "</body></html>\n";
  return out;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A table of people, 10,000 records a time.
std::string table(size_t times) {
  std::mt19937 rng(11);
  static const char* names[] = {"Smith, Anna", "Jones", "Zoë Brandt", "O\"Neil", "Kim", "Lopez García"};
  std::string out = "id,name,mail,since,score\n";
  for (size_t i = 0; i < 10000 * times; i++) {
    std::string name = names[rng() % 6];
    bool quote = name.find_first_of(",\"") != std::string::npos;
    std::string field = name;
    if (quote) {
      field = "\"";
      for (char c : name) field += c == '"' ? std::string("\"\"") : std::string(1, c);
      field += "\"";
    }
    out += std::to_string(i) + "," + field + ",p" + std::to_string(rng() % 9999) + "@example.org,2026-0" +
           std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + "," + std::to_string(rng() % 1000) +
           ".5\n";
  }
  return out;
}

template <class F>
double bestSeconds(F fn, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, since(t0));
  }
  return best;
}

size_t sink = 0;

double floorSeconds(const std::string& bytes, int runs) {
  return bestSeconds(
      [&] {
        std::string copy(bytes);
        sink += size_t(std::count(copy.begin(), copy.end(), '\n'));
      },
      runs);
}

// A reader keeps what it read until drop, so the time to read and the time to drop the result show apart.
struct Reader {
  const char* name;
  std::function<std::string(size_t)> input;
  std::function<void(const std::string&)> read;
  std::function<void()> drop;
};

std::vector<DocNode> tree;
std::string answer;

}  // namespace

int main() {
  std::vector<Reader> readers = {
      {"htmlTree, a page", [](size_t times) { return page(times * (5 << 20), 7); },
       [](const std::string& b) { tree = htmlTree(b); }, [] { std::vector<DocNode>().swap(tree); }},
      {"csvTree, a table", table, [](const std::string& b) { tree = csvTree(b, ".csv"); },
       [] { std::vector<DocNode>().swap(tree); }},
      // The folder answer of the file: its tree, the rows of its records and their JSON.
      {"nodeRows, a table", table,
       [](const std::string& b) {
         auto top = csvTree(b, ".csv");
         answer = rowsJSON(nodeRows(top, b, {}).rows).dump();
       },
       [] { std::string().swap(answer); }},
  };
  std::printf("%-22s %6s %10s %10s %10s %7s\n", "reader", "MB", "MB/s", "with drop", "floor MB/s", "ratio");
  for (const auto& r : readers) {
    for (size_t times : {1, 4, 16, 1}) {
      std::string bytes = r.input(times);
      int runs = times == 16 ? 3 : 7;
      double mb = double(bytes.size()) / 1e6;
      double t = 1e9, whole = 1e9;
      for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        r.read(bytes);
        double read = since(t0);
        r.drop();
        t = std::min(t, read);
        whole = std::min(whole, since(t0));
      }
      double f = floorSeconds(bytes, runs);
      std::printf("%-22s %6.1f %10.1f %10.1f %10.1f %7.3f\n", r.name, mb, mb / t, mb / whole, mb / f, f / t);
    }
  }
  return sink == 42 ? 1 : 0;  // keeps the work from being optimised away
}
