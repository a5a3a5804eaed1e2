#pragma once
// Cards: a folder, place, account or branch shown by a few of its rows without opening it. The cover of a folder
// is its index page when it has one the app can show, else its first few children in card order, a child folder
// standing in by the one file that stands for it. Listed rows are completed here before they are sent.
#include <optional>
#include <string>
#include <vector>

#include "places/disk_store.h"
#include "places/store.h"

namespace torvane {

// At most this many rows on a cover that is not an index; texts only of files up to cardTextLimit bytes.
constexpr size_t cardRows = 5;
constexpr int64_t cardTextLimit = 4096;

// A row that stands for an account: its key is set and holds no "/".
bool isAccountRow(const Row& row);

// What a folder's card is made from: its index, or else its children in card order (media files first, then the
// rest, each group in natural order). Files carry their own views. Not ok when the folder can't be listed.
struct CardKids {
  std::optional<Row> index;
  std::vector<Row> kids;
  bool ok = false;
};
CardKids cardKids(Store& store, const std::string& folder);

// The one file that stands for a folder: its index, else its first child in card order that is a file.
std::optional<Row> cardPick(Store& store, const std::string& folder);

// The cover of a folder; none when the folder can't be listed.
std::optional<std::vector<Row>> cardOf(Store& store, const std::string& folder);

// One row of a cover: the name given, the entry's size, id and view, and for a file of 1 to 4096 bytes its text.
Row cardRow(Store& store, const std::string& path, const std::string& name, const Row& entry);

// The file's whole content when it reads as UTF-8 text without NUL bytes; else "".
std::string wordsIn(Store& store, const std::string& path);

// Puts the prefix before the view path of every row that has a view.
void viewsUnder(const std::string& prefix, std::vector<Row>& rows);

// Branch rows with their cards: the current branch first, the rest in natural order; the current one's cover is
// the working tree's, each other's is read at its branch head, which it carries as head. A branch without a local
// ref keeps its row bare.
std::vector<Row> branchCards(const std::string& current, std::vector<Row> rows, const DiskStore& place);
// The store's self with its branches carded as branchCards does, for a folder's store; any other self as it is.
Self cardedSelf(Store& store);

// The summary of a place row: its sites, how many chats, how many members besides one;
// each key left out when empty or 0.
nlohmann::ordered_json goesWith(const std::string& owner, const std::string& name,
                                const std::vector<std::string>& sites);

// Listed rows of a folder completed before they are sent: presence, whole texts in chats and visit counts,
// covers of folders and views of files.
std::vector<Row> enrichWith(Store& store, const std::string& folder, std::vector<Row> rows);

// The cover of one listed folder row (a place row through its key); none when nothing holds it.
std::optional<std::vector<Row>> rowCard(Store& store, const std::string& path, const Row& row);

}  // namespace torvane
