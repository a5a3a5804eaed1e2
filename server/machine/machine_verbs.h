#pragma once
// POST /{verb} of the machine server: "open" finds a place by folder or name, "page" reads an outside page's card;
// and the voice's way of running the command line.
#include <string>
#include <utility>

#include "base/http/request.h"

namespace torvane {

void machineVerb(ResponseWriter& w, Request& r);
// POST /api/zull: one command line run for the voice in a place, its words and errors answered as text.
void runZull(ResponseWriter& w, Request& r);

struct PageLink {
  std::string name;  // the page's og:title or title, white space made single blanks
  std::string text;  // "link: URL\n", and "image: URL\n" when the page names a picture
};
// What an outside page says of itself, read within 5 s and 1 MiB.
PageLink pageLink(const std::string& url);

}  // namespace torvane
