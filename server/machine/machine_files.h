#pragma once
// The desktop folder's own files: the note saying which window process owns it, and the guide for agents that
// work in it; and whether git is here at all.
#include <string>

#include "base/app_files.h"

namespace torvane {

// Run once when the window process wakes: makes the desktop folder, and unless another live window process owns
// it, writes ".machine" with this process's machine URL and the agents' guide as CLAUDE.md and AGENTS.md.
void describeTorvaneDir();

// The ".machine" at the path names a window process other than this one, and a connection to it opens within a
// second.
bool otherMachineUp(const std::string& machineFile);

// The agents' guide: how to call the command line through the program, then the app's agent prompt up to its voice
// section (the first paragraph alone when the app carries no prompt).
std::string localPrompt(const std::string& program, const AppFiles& files);
// The same for this program and the app's files.
std::string localPrompt();
// The voice agent's instructions: the app's whole agent prompt, its voice section included ("" without one).
std::string voicePrompt(const AppFiles& files);

// git is found on this computer.
bool needGit();

}  // namespace torvane
