#pragma once
// The agent's world for the runner's and the wake-up's tests: the fake agent command line found on PATH, a
// recorder in place of the program's own `zull say`, a home, a cache and a place folder of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/scoped_env.h"
#include "keeper/local_places.h"
#include "live/presence.h"
#include "live/seats.h"
#include "machine/agent_runner.h"
#include "machine/agent_seat.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace torvane::testing {

class AgentWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = tmp.path();
    bin = root + "/bin";
    sayDir = root + "/say";
    fs::create_directories(bin);
    fs::create_directories(sayDir);
    env.set("HOME", root + "/home");
    env.set("XDG_CACHE_HOME", root + "/cache");
    env.set("PATH", bin + ":/usr/bin:/bin");
    // The marks of a running agent, which the agent's own environment must not inherit.
    env.set("CLAUDECODE", "1");
    env.set("AI_AGENT", "claude-outer");
    env.set("CLAUDE_CODE_ENTRYPOINT", "cli");
    env.unset("TORVANE_AGENT_INSTALLER");
    env.unset("TORVANE_AGENT_INSTALLER_SHA256");
    env.unset("TORVANE_AGENT_INSTALL_WORDS");
    folder = root + "/home/Torvane/ann/site";
    fs::create_directories(folder);
    fs::copy_file(std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/say_recorder", sayDir + "/zull");
    setSayProgram(sayDir + "/zull");
    setSeatPlaces(machineSeats());
  }
  void TearDown() override {
    setSayProgram("");
    setSeatPlaces({});
  }

  void putAgent() {
    std::filesystem::copy_file(std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/claude", bin + "/claude",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void scenario(const std::string& text) { spit(bin + "/scenario.json", nlohmann::json::parse(text).dump()); }

  static std::vector<nlohmann::json> jsonLines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> runs() const { return jsonLines(bin + "/runs.jsonl"); }
  // What the agent read on its standard input in the nth start, one record a line as it came.
  std::vector<std::string> stdinOf(int n) const {
    std::vector<std::string> out;
    for (const auto& l : jsonLines(bin + "/stdin.jsonl"))
      if (l["n"] == n) out.push_back(l["line"]);
    return out;
  }
  std::vector<nlohmann::json> says() const { return jsonLines(sayDir + "/says.jsonl"); }
  // The texts said, in order, as the say step was given them.
  std::vector<std::string> saidTexts() const {
    std::vector<std::string> out;
    for (const auto& s : says()) out.push_back(s["argv"].back());
    return out;
  }
  // The agent's row in the folder's place, when it sits there.
  std::optional<HereRow> seatRow() const {
    for (const auto& r : here(localID(folder)))
      if (r.here.agent == "claude") return r;
    return std::nullopt;
  }

  TempDir tmp;
  ScopedEnv env;
  std::string root, bin, sayDir, folder;
};

}  // namespace torvane::testing
