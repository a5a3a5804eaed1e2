#pragma once
// A server the test made, serving on its own threads; the test keeps it and its port.
#include <gtest/gtest.h>

#include <memory>

#include "base/http/server.h"
#include "base/result.h"

namespace torvane::testing {

// Call it under ASSERT_NO_FATAL_FAILURE: a server that could not listen fails the test.
inline void serveInBackground(Result<std::unique_ptr<HttpServer>> made, std::unique_ptr<HttpServer>& server,
                              int& port) {
  ASSERT_TRUE(made.ok()) << made.error().text();
  server = std::move(*made);
  server->serveInBackground();
  port = server->port();
}

}  // namespace torvane::testing
