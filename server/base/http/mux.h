#pragma once
// The request multiplexer. A pattern is "[METHOD ]/path": literal segments, "{name}"
// for one non-empty segment, and a trailing "/" for the whole subtree below it. GET
// also matches HEAD. Of all patterns that match, the most specific wins whatever the
// order of registration. Unclean paths are redirected to their clean form.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"

namespace torvane {

class Mux {
 public:
  // Throws std::invalid_argument for a malformed pattern or one registered twice.
  void handle(const std::string& pattern, Handler handler);
  void serve(ResponseWriter& w, Request& r) const;
  Handler handler() const;

 private:
  struct Segment {
    enum Kind { subtree = 0, wildcard = 1, literal = 2 } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string pattern, method;
    std::vector<Segment> segments;
    Handler handler;
  };
  // The best route for the method and path segments, or nullptr; exact tells whether
  // a subtree route matched with nothing below it.
  const Route* find(const std::string& method, const std::vector<std::string_view>& segs, bool trailing, bool* exact,
                    bool* otherMethod) const;
  static bool moreSpecific(const Route& a, const Route& b);
  // The routes a path may match, by its first segment: those whose first segment is that literal, with those
  // whose first segment is no literal, in the order of registration.
  const std::vector<size_t>& candidates(std::string_view first) const;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::vector<size_t>>> byFirst_;
  std::vector<size_t> open_;  // routes whose first segment is no literal
  // Bit n: a subtree route of n segments (its "/" counted) exists; the last bit stands for any longer one.
  uint64_t subtreeSizes_ = 0;
};

// The cleaned form of a URL path: a leading "/", no "." or ".." elements, no empty
// elements, a trailing "/" kept.
std::string cleanPath(std::string_view p);

}  // namespace torvane
