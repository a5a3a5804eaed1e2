#include "keeper/account_follow.h"

#include <mutex>

namespace torvane {
namespace {

struct Follower {
  std::mutex mu;
  AccountWork follow, adopt;
};

Follower& follower() {
  static auto* f = new Follower();
  return *f;
}

AccountWork workOf(AccountWork Follower::*which) {
  Follower& f = follower();
  std::lock_guard lock(f.mu);
  return f.*which;
}

}  // namespace

void follow(const std::shared_ptr<LocalAccount>& account) {
  if (auto work = workOf(&Follower::follow)) work(account);
}

void adopt(const std::shared_ptr<LocalAccount>& account) {
  if (auto work = workOf(&Follower::adopt)) work(account);
}

void setFollower(AccountWork follower_, AccountWork adopter) {
  Follower& f = follower();
  std::lock_guard lock(f.mu);
  f.follow = std::move(follower_);
  f.adopt = std::move(adopter);
}

}  // namespace torvane
