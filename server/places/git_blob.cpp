#include "places/git_blob.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "places/git_runner.h"

namespace torvane {
namespace {

constexpr size_t kHead = 512;  // what sniffing a type reads

}  // namespace

std::unique_ptr<GitBlob> GitBlob::open(const std::string& folder, const std::string& object, Context ctx) {
  // One object name a line: a name holding a line end can't be asked this way.
  if (object.empty() || object[0] == '-' || object.find('\n') != std::string::npos) return nullptr;
  GitOpts opts;
  opts.ctx = ctx;
  opts.input = object + "\n";
  auto ran = gitRun(folder, {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"}, opts);
  if (!ran || !ran->ok()) return nullptr;
  std::istringstream line(ran->out);
  std::string hash, type;
  int64_t size = -1;
  if (!(line >> hash >> type >> size) || type != "blob" || size < 0) return nullptr;
  return std::unique_ptr<GitBlob>(new GitBlob(folder, hash, size, ctx));
}

GitBlob::~GitBlob() = default;

Err GitBlob::restart() {
  run_.reset();
  GitOpts opts;
  opts.ctx = ctx_;
  auto started = gitStart(folder_, {"cat-file", "blob", hash_}, opts);
  if (!started) return started.error();
  run_ = std::move(*started);
  ended_ = false;
  pos_ = 0;
  buf_.clear();
  at_ = 0;
  came_ = 0;
  return std::nullopt;
}

Result<size_t> GitBlob::readAt(char* buf, size_t n, int64_t offset) {
  if (offset < 0) return Error("read: negative offset");
  if (offset >= size_ || n == 0) return size_t(0);
  if (offset < int64_t(head_.size())) {
    size_t k = std::min(n, head_.size() - size_t(offset));
    memcpy(buf, head_.data() + offset, k);
    return k;
  }
  if (!run_ || offset < pos_)
    if (auto err = restart()) return *err;
  auto take = [this](std::string_view bytes) {
    // The first bytes are kept as they first come by, whichever run brings them.
    int64_t from = came_, to = came_ + int64_t(bytes.size()), have = int64_t(head_.size());
    if (have < int64_t(kHead) && from <= have && have < to)
      head_.append(bytes.substr(size_t(have - from), size_t(std::min<int64_t>(int64_t(kHead), to) - have)));
    came_ = to;
    buf_.append(bytes);
    return true;
  };
  // Forward to the offset, a chunk at a time; what lies before it is dropped.
  while (pos_ + int64_t(buf_.size() - at_) <= offset) {
    pos_ += int64_t(buf_.size() - at_);
    buf_.clear();
    at_ = 0;
    if (ended_ || !run_->pumpSome(take)) {
      ended_ = true;
      if (pos_ + int64_t(buf_.size()) > offset) break;
      ChildResult r = run_->reap();
      return Error("git cat-file " + hash_ + ": " + (r.ok() ? "the blob ended early" : r.describe()));
    }
  }
  size_t skip = size_t(offset - pos_);
  at_ += skip;
  pos_ = offset;
  size_t k = std::min(n, buf_.size() - at_);
  memcpy(buf, buf_.data() + at_, k);
  at_ += k;
  pos_ += int64_t(k);
  if (at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  return k;
}

}  // namespace torvane
