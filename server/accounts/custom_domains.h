#pragma once
// Custom domains: requests whose Host is a place's own domain go to its site, and the site's page views are
// counted by day in the place's ".visits".
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/request.h"
#include "places/store.h"

namespace torvane {

struct DomainPlace {
  std::string owner, name;
};

// The place that a custom domain (port cut off) serves, its head branch's name without "@"; never the service
// domain or its www name, and never for a mailbox key.
std::optional<DomainPlace> domainHost(const std::string& host);
// The request as the place's site: the files of its folder, dot names never, a folder with an index page
// redirected to its "/" form, and a page view counted when the answer went well.
void serveDomain(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name);

// A file that runs rather than being read: a regular file with an execute bit that begins with "#!".
bool runnable(Store& store, const std::string& path);

// The file a site path names: the first of the path itself, the path joined with "index.html" and the path
// followed by ".html" that isFile passes; none when no candidate does.
std::optional<std::string> domainPath(const std::string& path, const std::function<bool(const std::string&)>& isFile);

// What a site takes from the place protocol, a layer above: its cleaning of tree paths, the tree answers of a
// public place (zips, folder JSON, node reads; false when none answered), the file answer and posts into
// sheets. The start-up installs them; without them no site is served.
struct SiteProtocol {
  std::function<std::pair<std::string, bool>(std::string_view path)> cleanPath;
  std::function<bool(ResponseWriter&, Request&, Store&, const std::string& path, bool folder)> treeAnswer;
  std::function<void(ResponseWriter&, Request&, Store&, const std::string& path, bool folder)> treeFile;
  // owner, name, root, place id, path, who posts, may edit, may see, and the runner of a runnable file.
  std::function<void(ResponseWriter&, Request&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const std::string&, bool, bool,
                     const std::function<bool(ResponseWriter&, Request&)>&)>
      posted;
};
void setSiteProtocol(SiteProtocol protocol);

// Remembers the status an answer was given: 200 until writeHeader.
class AnsweredWith : public WriterDecorator {
 public:
  explicit AnsweredWith(ResponseWriter& inner) : WriterDecorator(inner) {}
  void writeHeader(int status) override {
    code = status;
    inner_.writeHeader(status);
  }
  int code = 200;
};

// One day's counts of a place's site.
struct VisitDay {
  int64_t people = 0;                    // distinct visitors
  std::map<std::string, int64_t> pages;  // views by escaped URL path
  std::map<std::string, int64_t> from;   // views that came from another site, by its host
};
// Today in UTC as the visits files are named: YYYY-MM-DD.
std::string todayUTC();
// The ".visits" folder in the backstage of the place (a place and its branches share it).
std::string visitsDir(const std::string& owner, const std::string& name);
// Covers the day's salt, its visitors, every record and their file writes.
std::mutex& visitsLock();
// Today's record of the place, read from its day file when the process has none yet. The caller holds the
// visits lock.
VisitDay& visitDayLocked(const std::string& owner, const std::string& name);
// Counts one view when the request is a page load of a browser (a navigation to a document, no prefetch, a page
// path), and writes the day's file.
void visited(const Request& r, const std::string& owner, const std::string& name);

}  // namespace torvane
