#pragma once
// The token and e-mail indexes; their writers (sign-in, deletion) include this.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "places/repos.h"

namespace torvane {

class TokenIndex {
 public:
  std::shared_mutex mu;                       // writers hold it while an account is made or renewed
  std::map<std::string, std::string> byToken;  // guarded by mu
};

class EmailIndex {
 public:
  void set(const std::string& email, const std::string& name);
  void erase(const std::string& email);
  std::string get(const std::string& email) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byEmail_;
};

}  // namespace torvane
