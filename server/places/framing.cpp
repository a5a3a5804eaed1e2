/*
 * Records on a request that it is framed; the key's presence counts, not its value.
 */
#include "places/framing.h"

namespace torvane {

namespace {
const char* const framedKey = "framed";
}

bool isFramed(const Request& r) { return r.marks.count(framedKey) > 0; }

void markFramed(Request& r) { r.marks.insert_or_assign(framedKey, std::string("1")); }

}  // namespace torvane
