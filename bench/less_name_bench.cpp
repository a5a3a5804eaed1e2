// Sorting 100,000 names in natural order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "protocol/names.h"

// The names come from at most 80,000 different ones (8 words, 5,000 numbers, 2 endings), so the
// 100,000 hold duplicates and the comparison must answer false for two equal names, as std::sort
// requires.
int main() {
  // The fixed seed gives each run the same sequence of random numbers.
  std::mt19937 rng(7);
  const char* words[] = {"notes", "Chapter", "IMG_", "שיר", "draft", "Résumé", "report-", "v"};
  std::vector<std::string> names;
  for (int i = 0; i < 100000; i++)
    names.push_back(std::string(words[rng() % 8]) + std::to_string(rng() % 5000) + (rng() % 3 ? ".md" : ".png"));
  auto start = std::chrono::steady_clock::now();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return torvane::lessName(a, b); });
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  printf("lessName: sorted 100,000 names in %.1f ms (first %s, last %s)\n", ms, names.front().c_str(),
         names.back().c_str());
  return 0;
}
