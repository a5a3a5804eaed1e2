#pragma once
// A blob of a repository served as content: its size asked of git once, its bytes streamed from git as they are
// read, never held whole.
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/content.h"
#include "base/proc/child.h"

namespace torvane {

class GitBlob : public ContentSource {
 public:
  // The blob an object name (REV:PATH, a hash) names in the folder's repository; none when it names no blob.
  static std::unique_ptr<GitBlob> open(const std::string& folder, const std::string& object, Context ctx = {});
  ~GitBlob() override;

  int64_t size() const override { return size_; }
  // Reads go forward through one run of git; a read behind what it has handed out starts another, but for the
  // first bytes, which are kept (sniffing the type reads them before the whole is sent).
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) override;
  // The bytes held now: never more than one chunk of git's output and the first bytes.
  size_t held() const { return head_.size() + buf_.size(); }

 private:
  GitBlob(std::string folder, std::string hash, int64_t size, Context ctx)
      : folder_(std::move(folder)), hash_(std::move(hash)), size_(size), ctx_(std::move(ctx)) {}
  Err restart();

  std::string folder_, hash_;
  int64_t size_;
  Context ctx_;
  std::unique_ptr<Child> run_;
  bool ended_ = false;  // the run has nothing more to give
  int64_t pos_ = 0;     // the offset of buf_[at_] in the blob
  std::string buf_;
  size_t at_ = 0;
  int64_t came_ = 0;  // bytes this run has given
  std::string head_;
};

}  // namespace torvane
