#include "protocol/node_reads.h"

#include "base/docs/doc_tree.h"
#include "base/http/mux.h"
#include "base/pictures/picture.h"
#include "protocol/crops.h"
#include "protocol/files.h"
#include "protocol/node_paths.h"

namespace torvane {

NodeAt nodeAt(Store& store, std::string_view path) {
  NodePath at = nodePathAt(store, path);
  if (!at.nodePath) return {};
  NodeAt out;
  out.ok = true;
  if (!at.split.ok) return out;
  out.file = std::move(at.split.file);
  out.steps = std::move(at.split.steps);
  auto bytes = store.read(out.file);
  if (!bytes) return out;
  DocTree doc = docTreeOf(out.file, *bytes);
  out.bytes = std::move(*bytes);
  if (!doc.ok) return out;
  out.nodes = std::move(doc.nodes);
  out.text = std::move(doc.text);
  out.tree = true;
  return out;
}

void toFile(ResponseWriter& w, Request& r, std::string_view file, const std::vector<std::string>& steps,
            std::string_view fragment) {
  // The file's last element, as a path's base is told: "/" when only slashes are left, "." for nothing at all.
  std::string_view base = file;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) base = ".";
  else if (base != "/") base = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
  std::string to;
  for (size_t i = 0; i < steps.size(); i++) to += "../";
  to += escapePathText(base);
  // The request's own folder, as sent, so that the answer is a path a client can follow as it stands.
  std::string_view sent = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  std::string folder(sent.substr(0, sent.rfind('/') + 1));
  std::string target = cleanPath(folder + to) + std::string(fragment);
  w.header().set("Location", target);
  w.writeHeader(303);
}

void measureRead(ResponseWriter& w, Request& r, Store& store, const std::string& file,
                 const std::vector<std::string>& steps) {
  bool boxes = !steps.empty();
  for (const auto& step : steps) boxes = boxes && measureStep(step).name == "xywh";
  std::string fragment = "#" + fragmentOf(steps);
  // A time allows no crop, and a file that does not begin as a picture gives none: such a file need only be there
  // to be pointed back to, and a film is not read whole for that where the store can open it.
  bool there = false;
  if (auto opened = store.open(file)) {
    there = true;
    char head[8];
    auto got = boxes ? opened->readAt(head, sizeof head, 0) : Result<size_t>(size_t(0));
    boxes = boxes && got && pictureKindOf(std::string_view(head, *got)) != PictureKind::none;
  }
  if (!boxes) {
    if (!there && !store.read(file)) return httpError(w, "404 page not found", 404);
    return toFile(w, r, file, steps, fragment);
  }
  auto bytes = store.read(file);
  if (!bytes) return httpError(w, "404 page not found", 404);
  Crop crop = cropOf(*bytes, steps);
  if (crop.status == Crop::tooLarge) return httpError(w, "picture too large to crop", 413);
  if (crop.status != Crop::ok) return toFile(w, r, file, steps, fragment);
  w.header().set("Content-Type", crop.type);
  serveBlob(w, r, "", crop.bytes);
}

}  // namespace torvane
