#pragma once
// A place read as it was at one commit or ref, from git's object store only.
#include <string>

#include "places/disk_store.h"

namespace torvane {

class RefStore : public Shut {
 public:
  RefStore(DiskStore d, std::string ref) : d(std::move(d)), ref(std::move(ref)) {}

  DiskStore d;      // its root is the folder git runs in
  std::string ref;  // a commit hash or a ref name

  bool isFile(const std::string& path) override;
  Result<std::string> read(const std::string& path) override;
  Result<std::vector<Row>> list(const std::string& path) override;
  Inner inner(const std::string& path) override;
  Self self() override;
};

}  // namespace torvane
