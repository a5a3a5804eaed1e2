#pragma once
// Telling people things: each note is a new chat addressed to the person, in their account space (or, for an
// e-mail address, in the author's), which their chat list shows and the digests mail on.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace torvane {

// Starts a chat named by the subject with one message from the author to the person and the further addressees;
// the chat's id and the message's time in ms. Write failures are not reported.
std::pair<std::string, int64_t> tell(const std::string& person, const std::string& author, const std::string& subject,
                                     const std::string& text, const std::vector<std::string>& further = {});

// Tells a newly listed person (an account or an e-mail address) that the inviter gave them the place.
void invite(const std::string& person, const std::string& owner, const std::string& name, const std::string& inviter);

}  // namespace torvane
