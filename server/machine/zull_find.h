#pragma once
// Where one is and what waits there, finding words in every place one may see, and places by name: read through
// the machine server's listings.
#include <string>
#include <vector>

#include "places/records.h"
#include "places/store.h"

namespace torvane {

struct SeenPlaces {
  std::string user;                 // "" when the listings could not be read
  std::vector<std::string> places;  // keys: "owner/name" for a place, a name alone for an account
};
// The keys of the user's own listing and of the listings of the accounts in it, at most 32 listings.
SeenPlaces placesSeen(const std::string& base);
// The seen places whose last part, folded to letters and digits, is the word's (or holds it): the user's own
// first; exactly only one when one stands out.
std::vector<std::string> namedIn(const std::string& user, const std::vector<std::string>& places,
                                 const std::string& word, bool exact);
// "; places by that name: " and a `zull go` of each; "" for none.
std::string orPlaces(const std::vector<std::string>& places);
// At most 60 lines of what every place one may see holds of the words, the lines holding them all first.
std::string findEverywhere(const std::string& base, const std::string& words);

// Prints where one is and what waits there; the exit code.
int arrive(const std::string& base);
// The text of arriving: people at the machine, the place, what is shared, who is here, chats, the top rows.
// now is milliseconds since 1970, home the home folder written "~".
std::string arrival(const std::vector<HereRow>& machineHere, const std::vector<ChatMeta>& accountChats,
                    const std::vector<ChatMeta>& placeChats, const Contents<Row>& place, int64_t now,
                    const std::string& home);

}  // namespace torvane
