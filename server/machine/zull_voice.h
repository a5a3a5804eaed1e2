#pragma once
// What the voice may do through the command line: it goes, reads and says, and what it says in a chat goes to the
// agent alone.
#include <string>
#include <vector>

#include "base/result.h"

namespace torvane {

// The text addressed to the agent, every other mention in it made to name nobody.
std::string toClaude(const std::string& text);
// The chat of that id at the prefix's place takes the voice's words: only the user and the agent hear it.
Err onlyClaudeHears(const std::string& base, const std::string& prefix, const std::string& chat);
// Whether the voice may run the command line of these arguments; a refusal when not.
Err voiceMay(const std::vector<std::string>& args);

}  // namespace torvane
