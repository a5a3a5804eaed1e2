#include "places/repos.h"

#include <filesystem>

#include "base/settings.h"
#include "places/account_index.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {
// Process-wide, and never destroyed: threads may still read them while the process exits.
std::string& root = *new std::string();
std::string& publicAddress = *new std::string();
TokenIndex* tokens = nullptr;
EmailIndex* emails = nullptr;
}  // namespace

void initPaths() {
  root = setting("TORVANE_REPOS_DIR", "./data/repos");
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (!ec) root = abs.lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  publicAddress = envText("TORVANE_PUBLIC_IP");
  fs::create_directories(fs::path(root) / ".users", ec);
}

const std::string& reposRoot() { return root; }
const std::string& publicIP() { return publicAddress; }

void makeAccountIndexes() {
  if (tokens) return;
  tokens = new TokenIndex();
  emails = new EmailIndex();
}

TokenIndex& tokenIndex() { return *tokens; }
EmailIndex& emailIndex() { return *emails; }

std::optional<std::string> accountByToken(const std::string& token) {
  std::shared_lock<std::shared_mutex> lock(tokens->mu);
  auto it = tokens->byToken.find(token);
  if (it == tokens->byToken.end()) return std::nullopt;
  return it->second;
}

std::string lowerEmail(const std::string& address) {
  const char* ws = " \t\n\r\f\v";
  size_t a = address.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  std::string out = address.substr(a, address.find_last_not_of(ws) - a + 1);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string accountByEmail(const std::string& address) { return emails->get(lowerEmail(address)); }

void EmailIndex::set(const std::string& email, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  byEmail_[email] = name;
}

void EmailIndex::erase(const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  byEmail_.erase(email);
}

std::string EmailIndex::get(const std::string& email) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byEmail_.find(email);
  return it == byEmail_.end() ? "" : it->second;
}

}  // namespace torvane
