// The tests' process, like the program's, keeps OpenSSL's state to its very end: servers started by a test may
// still be finishing a connection on their own threads when the process exits.
#include "base/text/hashes.h"

namespace torvane::testing {
namespace {

const bool kept = [] {
  keepCryptoToExit();
  return true;
}();

}  // namespace
}  // namespace torvane::testing
