#pragma once
// Letters received for places' mailboxes, landed as chat messages.
#include "accounts/cloud_services.h"

namespace torvane {

// Lands the letter in every place it was sent to; what cannot land is dropped.
void landLetter(const SesNote& note);

}  // namespace torvane
