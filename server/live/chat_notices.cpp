#include "live/chat_notices.h"

namespace torvane {

void workMoved(const std::string& key, const HereAt& record) {}

}  // namespace torvane
