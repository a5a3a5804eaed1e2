#pragma once
// The process-wide tables every mode reads, and the listeners the layers tell, made once before any mode runs.
// The program and the tests call this same start-up.
#include "base/result.h"

namespace torvane {

// Fails when the app's Latin letters can't be read. Listeners are installed only by the first call; the tables
// are made afresh by every call (tests point them at roots of their own).
Err makeTables();
// What the command line reads alone: the app's files and the name tables of their views. It starts once for every
// command, so it makes nothing else (no keys, indexes or listeners).
void makeCommandLineTables();

}  // namespace torvane
