#include "machine/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/task.h"
#include "keeper/machine.h"

namespace torvane {
namespace {

// The certificate is made once, whoever asks first, and every task that asks at the same time gets that one.
TEST(MachineListener, OneCertificateForTheWholeProcess) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < seen.size(); i++) askers.emplace_back([&seen, i] { seen[i] = machineCert().der; });
  for (auto& t : askers) t.join();
  ASSERT_FALSE(seen[0].empty());
  for (const auto& der : seen) EXPECT_EQ(der, seen[0]);
  EXPECT_EQ(machinePin(), publicKeyPin(machineCert().der));
  EXPECT_EQ(machinePin().size(), 44u);
  EXPECT_EQ(machinePin(), machinePin());
  ASSERT_NE(eitherTLS(), nullptr);
  EXPECT_EQ(eitherTLS(), eitherTLS());
}

// Waking sets the flag before any task runs, and starts each task on its own: one that never ends holds up
// none of the others.
TEST(MachineListener, WakeSetsTheFlagAndStartsEachTask) {
  Signal never, first, second;
  auto awakeInTask = std::make_shared<std::atomic<bool>>(false);
  wake({[never] { never.wait(); },
        [first, awakeInTask] {
          *awakeInTask = machineAwake();
          first.close();
        },
        [second] { second.close(); }});
  EXPECT_TRUE(machineAwake());
  EXPECT_TRUE(first.waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(second.waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(*awakeInTask);
  never.close();
}

}  // namespace
}  // namespace torvane
