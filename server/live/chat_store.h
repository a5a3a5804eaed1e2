#pragma once
// The disk store of a place or account space with its chats kept: a write or removal under ".chats/" also merges
// the chat's description, ends the sayer's draft, recounts the chat and tells its streams.
#include <string>
#include <utility>

#include "places/disk_store.h"

namespace torvane {

class ChatStore : public DiskStore {
 public:
  explicit ChatStore(DiskStore plain) : DiskStore(std::move(plain)) {}

  Err put(const std::string& path, BodyReader& r) override;
  Err remove(const std::string& path) override;
};

}  // namespace torvane
