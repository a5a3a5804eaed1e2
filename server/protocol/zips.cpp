#include "protocol/zips.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/log.h"
#include "base/text/mime.h"
#include "base/text/strings.h"
#include "protocol/tree_tools.h"

namespace torvane {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Collects the archive's bytes and hands them to the client a chunk at a time.
struct Sink {
  ResponseWriter& w;
  std::string buf;
  bool broken = false;

  bool push() {
    if (broken) return false;
    if (buf.empty()) return true;
    if (w.write(buf)) broken = true;
    buf.clear();
    return !broken;
  }
};

// Once the client is gone the bytes are taken and dropped rather than refused:
// libarchive frees an entry's compressor only when the entry finishes, and a refused
// write leaves it unfinished for good. The walk stops by itself at a broken sink.
la_ssize_t sinkWrite(struct archive*, void* data, const void* bytes, size_t n) {
  auto* sink = static_cast<Sink*>(data);
  if (sink->broken) return la_ssize_t(n);
  sink->buf.append(static_cast<const char*>(bytes), n);
  if (sink->buf.size() >= kChunk) sink->push();
  return la_ssize_t(n);
}

int sinkClose(struct archive*, void* data) {
  auto* sink = static_cast<Sink*>(data);
  return sink->push() ? ARCHIVE_OK : ARCHIVE_FATAL;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// An extractor that reads "\\" as a separator too would write such a name outside its folder.
bool climbs(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

class ZipWalk {
 public:
  ZipWalk(struct archive* a, const Sink& sink) : a_(a), sink_(sink) {}

  // False once a write failed: the walk stops there.
  bool walk(Store& store, const std::string& path, const std::string& prefix) {
    auto rows = store.list(path);
    if (!rows) return true;
    for (const auto& row : *rows) {
      if (sink_.broken) return false;
      if (path.empty() && row.name == ".zull") continue;
      std::string name = prefix + row.name;
      if (climbs(row.name)) {
        logf("zip: %s is left out: its name climbs out of its folder", name.c_str());
        continue;
      }
      std::string at = joinPath(path, row.name);
      if (!row.link.empty()) {
        if (!link(name, row.link)) return false;
      } else if (row.dir) {
        Inner in = store.inner(row.key.empty() ? at : row.key);
        if (!in.ok || !in.store) continue;
        if (!walk(*in.store, in.rest, name + "/")) return false;
      } else {
        auto bytes = store.read(at);
        if (!bytes) continue;
        if (!file(name, *bytes, row.exec ? 0755 : 0644)) return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<struct archive_entry, EntryFree> entry(const std::string& name) {
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new2(a_));
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    return e;
  }

  // The archive's own writer stores a link's target as its content, uncompressed.
  bool link(const std::string& name, const std::string& target) {
    auto e = entry(name);
    archive_entry_set_filetype(e.get(), AE_IFLNK);
    archive_entry_set_perm(e.get(), 0755);
    archive_entry_set_symlink_utf8(e.get(), target.c_str());
    archive_entry_set_size(e.get(), 0);
    return archive_write_header(a_, e.get()) == ARCHIVE_OK && archive_write_finish_entry(a_) == ARCHIVE_OK;
  }

  bool file(const std::string& name, const std::string& bytes, mode_t perm) {
    auto e = entry(name);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_size(e.get(), la_int64_t(bytes.size()));
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return false;
    size_t at = 0;
    while (at < bytes.size()) {
      la_ssize_t n = archive_write_data(a_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return archive_write_finish_entry(a_) == ARCHIVE_OK && !sink_.broken;
  }

  struct archive* a_;
  const Sink& sink_;
};

}  // namespace

std::string zipName(Store& store, const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!name.empty()) return name;
  Self self = store.self();
  // An account space names no place: it goes by its account, and the instance place by a plain word.
  if (!self.name.empty()) return self.name;
  if (!self.owner.empty()) return self.owner;
  return "place";
}

void treeZip(ResponseWriter& w, Store& store, const std::string& path) {
  std::string name = zipName(store, path);
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Encoding", "identity");
  w.header().set("Content-Disposition", formatMediaType({"attachment", {{"filename", name + ".zip"}}}));
  w.writeHeader(200);
  // The length is not known until the end: the answer goes out as it is made.
  if (w.flush()) return;

  Sink sink{w, {}, false};
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "hdrcharset", "UTF-8") < ARCHIVE_WARN ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, sinkWrite, sinkClose, nullptr) != ARCHIVE_OK) {
    const char* why = a ? archive_error_string(a.get()) : nullptr;
    logf("zip %s: %s", name.c_str(), why ? why : "the archive could not start");
    return;
  }
  ZipWalk walk(a.get(), sink);
  walk.walk(store, path, name + "/");
  // The central directory goes out whatever happened before.
  archive_write_close(a.get());
}

}  // namespace torvane
