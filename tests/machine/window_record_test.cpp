#include "machine/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <string>

namespace torvane {
namespace {

std::string readAll(int fd) {
  std::string got;
  char b[256];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) got.append(b, size_t(n));
  return got;
}

// Each request is its JSON and one NUL byte, ids counting from 1; the relaunch marks the window and asks the
// browser program to close.
TEST(WindowRecord, RequestsGoOutWholeWithTheirIds) {
  int asks[2];
  ASSERT_EQ(pipe2(asks, O_CLOEXEC), 0);
  Window w(asks[1], -1, "https://127.0.0.1:9");
  EXPECT_EQ(w.machine(), "https://127.0.0.1:9");
  EXPECT_FALSE(w.relaunching());
  EXPECT_EQ(w.send("Page.reload", "S1"), 1);
  w.relaunch();
  EXPECT_TRUE(w.relaunching());
  EXPECT_EQ(w.send("Target.getTargets"), 3);
  close(asks[1]);
  std::string want = std::string("{\"id\":1,\"method\":\"Page.reload\",\"sessionId\":\"S1\"}") + '\0' +
                     "{\"id\":2,\"method\":\"Browser.close\"}" + '\0' + "{\"id\":3,\"method\":\"Target.getTargets\"}" +
                     '\0';
  EXPECT_EQ(readAll(asks[0]), want);
  close(asks[0]);
}

// A browser program that is gone leaves requests unsent, and the sender carries on.
TEST(WindowRecord, ARequestToAClosedPipeIsLost) {
  signal(SIGPIPE, SIG_IGN);  // as the program does
  int asks[2];
  ASSERT_EQ(pipe2(asks, O_CLOEXEC), 0);
  close(asks[0]);
  Window w(asks[1], -1, "https://127.0.0.1:9");
  w.relaunch();
  EXPECT_TRUE(w.relaunching());
  EXPECT_EQ(w.send("Browser.close"), 2);
  close(asks[1]);
}

}  // namespace
}  // namespace torvane
