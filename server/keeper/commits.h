#pragma once
// The two git procedures the keepers call: a commit of everything or of given files with a subject made from what
// changed, and a push to the cloud remote "torvane" that replays local commits on the cloud's branch when the
// cloud has moved on.
#include <string>
#include <vector>

namespace torvane {

// Stages everything (no paths) or exactly the given paths (the missing ones leave the index) and commits them.
// The message is the subject's first line, trimmed and cut to 72 code points, else commitSubject. With a who the
// commit is authored and committed as who <who@service domain>. Answers whether a commit was made. The atomic
// puts' temporaries (".zull-put-*") are never staged.
bool commitFiles(const std::string& folder, const std::string& who, const std::string& subject,
                 const std::vector<std::string>& paths);
// "Add P", "Add N files", "Remove ...", "Edit ..." for what is staged among the paths (everything staged when none
// are given); "" when nothing is.
std::string commitSubject(const std::string& folder, const std::vector<std::string>& paths);
// The message commitFiles uses for a given subject: its first line trimmed, cut to 72 code points.
std::string subjectLine(const std::string& subject);

// git push -q -u torvane HEAD, else catchUp: whether the cloud now has the folder's commits.
bool push(const std::string& folder);
// Holding the git locks of the folder's keepers: fetches, and when the commits the cloud lacks hold no merge,
// replays them on the cloud's branch and pushes. A replay that fails puts the branch back where it was.
bool catchUp(const std::string& folder);

}  // namespace torvane
