#pragma once
// Who reads a place's chats by mail: its people's addresses, its e-mail viewers, and addresses off the service.
#include <set>
#include <string>
#include <vector>

namespace torvane {

// The ".people" lines of the place that are an e-mail address listed with exactly "view", neither the address of
// one of its people nor on the service's mail domain; lower-cased, in byte order.
std::vector<std::string> viewersByMail(const std::string& owner, const std::string& name);
// The lower-cased e-mail addresses of the accounts among the place's people.
std::set<std::string> memberEmails(const std::string& owner, const std::string& name);
// The address is not empty and, lower-cased, not at the service domain.
bool mailedElsewhere(const std::string& address);

}  // namespace torvane
