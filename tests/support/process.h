#pragma once
// Starts the built program for end-to-end tests, in a temporary folder of its own.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace torvane::testing {

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Program {
 public:
  // Runs the program with the arguments, the environment (nothing inherited but PATH)
  // and the working folder; argv0 names the program as it is called. fds gives it more descriptors: each of
  // ours as the number it has in the program.
  Program(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& workdir, const std::string& argv0 = "", const std::map<int, int>& fds = {});
  ~Program();
  // The next line of standard output, "" after the time.
  std::string readLine(int timeoutMs);
  // Waits for the end; the exit status, or -1 after the time.
  int wait(int timeoutMs);
  std::string stderrText();  // what it wrote to standard error so far (after wait: all)
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  int status_ = -2;
};

// Runs to the end and gives (status, stderr).
std::pair<int, std::string> runProgram(const std::string& path, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, const std::string& workdir,
                                       const std::string& argv0 = "");

}  // namespace torvane::testing

namespace torvane::testing {
// The built program under test.
inline std::string kBinary() { return TORVANE_BIN; }
}  // namespace torvane::testing
