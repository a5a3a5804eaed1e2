#include "support/loopback_only.h"

#include <cstdlib>

namespace torvane::testing {

const std::map<std::string, std::string>& loopbackOnly() {
  static const std::map<std::string, std::string> settings{
      {"TORVANE_METADATA_URL", "http://127.0.0.1:9/latest/"},
      {"TORVANE_MAIL_SERVICE_URL", "http://127.0.0.1:9"},
      {"TORVANE_MAIL_BUCKET_URL", "http://127.0.0.1:9"},
      {"TORVANE_DNS_RESOLVER", "127.0.0.1:9"},
  };
  return settings;
}

namespace {

// For the tests' own process, before any test runs; a test that sets one keeps its value.
const bool pointed = [] {
  for (const auto& [name, value] : loopbackOnly()) setenv(name.c_str(), value.c_str(), 0);
  return true;
}();

}  // namespace
}  // namespace torvane::testing
