#pragma once
// Link cards: the title, picture and preview tags written into the app shell for an address, so that a link
// pasted somewhere that shows previews, or added to a home screen, shows what it leads to.
#include <map>
#include <string>
#include <string_view>

#include "base/http/request.h"

namespace torvane {

struct LinkCard {
  std::string title;  // empty on the default card
  std::string image;  // a path on the service, beginning with "/"
  std::string meta;   // meta elements, already escaped
};

// The card of an address: a URL path with its leading and trailing "/" trimmed.
LinkCard linkCardFor(const std::string& address);
// A card with the five standard tags for an address on the service.
LinkCard linkCardOf(const std::string& address, const std::string& title, const std::string& image,
                    const std::string& kind);
// The card of a place anyone may see, or of a path inside it.
LinkCard placeLinkCard(const std::string& owner, const std::string& name, const std::string& rest);

// What a page says of itself in its head.
struct PageSays {
  std::string title;
  std::string meta;                          // its description, og: and twitter: tags, written anew
  std::map<std::string, std::string> first;  // each such key's first content, unescaped
};
PageSays pageSays(std::string_view page);

// og:title, og:type, og:url, og:image and twitter:card, escaped.
std::string metaTags(const std::string& title, const std::string& url, const std::string& image,
                     const std::string& kind);

// GET /-/ID/PATH of a card's picture: the place's own file for any reader who may read it there, else 404.
// False when the path is no card picture's, and nothing was answered.
bool cardPicture(ResponseWriter& w, Request& r);

}  // namespace torvane
