/*
 * Passes each PlaceNews call on to a process-wide list of listeners, on the thread that made the
 * call. hearPlaces adds to the list and placeNews returns the object that walks it.
 */
#include "places/news.h"

#include <mutex>

namespace torvane {
namespace {

class Everyone : public PlaceNews {
 public:
  void add(std::shared_ptr<PlaceNews> l) {
    std::lock_guard lock(mu_);
    // Builds a new vector and swaps the pointer, because the loops below walk the list without mu_
    // and a push_back in place could move its elements under them.
    auto next = std::make_shared<std::vector<std::shared_ptr<PlaceNews>>>(*all_);
    next->push_back(std::move(l));
    all_ = std::move(next);
  }
  void wrote(const std::string& id, const std::string& who) override {
    for (const auto& l : *listeners()) l->wrote(id, who);
  }
  void stirred(const std::string& key, const std::vector<std::string>& paths) override {
    for (const auto& l : *listeners()) l->stirred(key, paths);
  }
  void said(const std::string& key, const std::string& type, const nlohmann::json& fields) override {
    for (const auto& l : *listeners()) l->said(key, type, fields);
  }
  void placesMoved() override {
    for (const auto& l : *listeners()) l->placesMoved();
  }

 private:
  // Telling takes no lock beyond copying the pointer: listeners are added at start-up and never removed.
  std::shared_ptr<const std::vector<std::shared_ptr<PlaceNews>>> listeners() {
    // Held for the copy alone, so a listener that tells news itself does not deadlock on mu_.
    std::lock_guard lock(mu_);
    return all_;
  }
  std::mutex mu_;
  std::shared_ptr<const std::vector<std::shared_ptr<PlaceNews>>> all_ =
      std::make_shared<std::vector<std::shared_ptr<PlaceNews>>>();
};

Everyone& everyone() {
  static auto* e = new Everyone();  // told from request threads until the process ends
  return *e;
}

}  // namespace

void hearPlaces(std::shared_ptr<PlaceNews> listener) { everyone().add(std::move(listener)); }
PlaceNews& placeNews() { return everyone(); }

}  // namespace torvane
