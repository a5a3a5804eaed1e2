#pragma once
// The one router of the place protocol: whoever found the place hands it the rest of
// the place path, and the router decides, in one fixed order, which answer serves it.
#include <memory>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "places/place.h"

namespace torvane {

void servePlace(ResponseWriter& w, Request& r, std::shared_ptr<Place> place, std::string rest);

// The writer of a page shown in a frame of the app: an HTML page gets the page guard
// (the app's scripts that hold sound and motion and draw the hand) after its doctype,
// and every tag gains the guard's id so a page cached without it is sent again.
class HushedPage : public WriterDecorator {
 public:
  explicit HushedPage(ResponseWriter& inner) : WriterDecorator(inner) {}
  void writeHeader(int code) override;
  Err write(std::string_view bytes) override;

  bool page = false;
  bool sent = false;
};

// Prepares a framed request (its If-None-Match) for the page guard.
void hushing(Request& r);
// Where the guard goes: just past the doctype in the first 512 bytes, else 0.
size_t afterDoctype(std::string_view bytes);
// Built once from the app's files at start.
void makePageGuard();
const std::string& pageGuard();
const std::string& hushID();

// The service's entry of the place protocol: the resolved place serves the rest, else 404.
void handlePlace(ResponseWriter& w, Request& r, const std::string& key, const std::string& who,
                 const std::string& rest);

}  // namespace torvane
