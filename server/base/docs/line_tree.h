#pragma once
// Any other text, one node "line" a line: settings (a short key and its value) give their value, and indented
// lines are the children of the line above them that is not.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/docs/doc_node.h"

namespace torvane {

// The value of a setting line ("title: Spring notes", "font size = 12", "color blue"), for a line whose spaces
// and tabs at the left are already gone; none when the line is no setting.
std::optional<std::string> settingOf(std::string_view line);

// The lines of the text; blank lines and lines that begin with "!" leave no node.
std::vector<DocNode> lineTree(std::string_view bytes);

}  // namespace torvane
