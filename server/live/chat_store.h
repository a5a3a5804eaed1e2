#pragma once
// The disk store of a place or account space with its chats kept: a write or removal under ".chats/" also merges
// the chat's description, ends the sayer's draft, recounts the chat and tells its streams. Every change of a
// chat's files is marked (chatChanged).
#include <string>
#include <utility>

#include "places/disk_store.h"

namespace torvane {

class ChatStore : public DiskStore {
 public:
  explicit ChatStore(DiskStore plain) : DiskStore(std::move(plain)) {}

  Err put(const std::string& path, BodyReader& r) override;
  Err remove(const std::string& path) override;
  Err move(const std::string& from, const std::string& to) override;
};

}  // namespace torvane
