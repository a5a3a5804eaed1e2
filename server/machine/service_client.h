#pragma once
// The machine's client of the service.
#include <memory>
#include <string>

#include "base/http/headers.h"
#include "machine/local_accounts.h"

namespace torvane {

struct CloudAnswer {
  int status = 0;  // 0 when the request failed
  std::string body;
};

// A request for a local folder's place at the service.
CloudAnswer cloudDo(const std::string& folder, const std::string& method, const std::string& path,
                    const std::string& body, const Headers& extra);

// The local account whose folder is the folder's parent (links resolved first); none when no account is.
std::shared_ptr<LocalAccount> localAccountHolding(const std::string& folder);
// The folder belongs to the program: a local account holds it, or its remote "torvane" has a url.
bool zulls(const std::string& folder);

}  // namespace torvane

namespace torvane {

// The machine's signed-in person's token; "" when nobody is signed in (always on the service).
std::string signedIn();

}  // namespace torvane
