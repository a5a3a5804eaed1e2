/*
 * Finds a working git and runs it as a child process, either to its end or handed over while
 * running. Apart from the probe that tests a candidate, runs go through one job builder, which
 * puts -C before the arguments and settles the environment. The public wrappers differ in how they
 * report the outcome: the raw result, the output or an error, or trimmed output with a flag. The
 * path of git is shared between threads under a mutex.
 */
#include "places/git_runner.h"

#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "base/text/strings.h"

#include "places/place_repos.h"
#include "places/repos.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/proc/found.h"

namespace torvane {

namespace {

std::mutex gitPathMu;
std::string gitPath;

ChildSpec gitSpec(const std::string& program, std::vector<std::string> args, const GitOpts& opts) {
  ChildSpec job;
  job.program = program;
  job.args = std::move(args);
  // A program finds the first of two entries of one name: ours would lose to the process's own.
  std::vector<std::string> ours = opts.env;
  ours.push_back("GIT_TERMINAL_PROMPT=0");
  auto nameOf = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  for (const auto& entry : processEnv()) {
    // Names are compared up to the "=": with HOME=/x in opts.env, the process's own HOME entry is
    // left out.
    bool overridden =
        std::any_of(ours.begin(), ours.end(), [&](const std::string& o) { return nameOf(o) == nameOf(entry); });
    if (!overridden) job.env.push_back(entry);
  }
  job.env.insert(job.env.end(), ours.begin(), ours.end());
  job.input = opts.input;
  // A group of its own, so the interrupt and the kill reach the helpers git started, and none of them keeps our
  // pipes open after git is gone.
  job.ownGroup = true;
  job.ctx = opts.ctx;
  job.limit = opts.limit;
  // An interrupt comes before the kill so that git can remove its lock files; killed outright, it
  // would leave them behind.
  job.stopSignal = SIGINT;
  job.killGrace = opts.killGrace;
  return job;
}

}  // namespace

std::string gitFound() {
  // Held through the whole search, so callers arriving together wait for one probe. The probe must
  // build its job with gitSpec: gitJob calls back into this function and would lock the same mutex
  // again.
  std::lock_guard<std::mutex> lk(gitPathMu);
  if (gitPath.empty()) {
    gitPath = found("git", [](const std::string& path) {
      GitOpts quick;
      quick.limit = std::chrono::seconds(30);
      quick.killGrace = std::chrono::seconds(2);
      auto r = runChild(gitSpec(path, {"--version"}, quick));
      return r && r->ok();
    });
  }
  return gitPath;
}

void forgetGit() {
  std::lock_guard<std::mutex> lk(gitPathMu);
  gitPath.clear();
}

namespace {

// git with -C FOLDER in front, as every run here is made.
Result<ChildSpec> gitJob(const std::string& folder, const std::vector<std::string>& args, const GitOpts& opts) {
  std::string git = gitFound();
  if (git.empty()) return Error("git not found");
  std::vector<std::string> all;
  if (!folder.empty()) all = {"-C", folder};
  all.insert(all.end(), args.begin(), args.end());
  return gitSpec(git, std::move(all), opts);
}

}  // namespace

Result<ChildResult> gitRun(const std::string& folder, const std::vector<std::string>& args, const GitOpts& opts) {
  auto job = gitJob(folder, args, opts);
  if (!job) return job.error();
  return runChild(*job);
}

Result<std::unique_ptr<Child>> gitStart(const std::string& folder, const std::vector<std::string>& args,
                                        const GitOpts& opts) {
  auto job = gitJob(folder, args, opts);
  if (!job) return job.error();
  return Child::spawn(*job);
}

Result<std::string> gitOutAt(const std::string& folder, const std::vector<std::string>& args, const GitOpts& opts) {
  auto r = gitRun(folder, args, opts);
  if (!r) return r.error();
  // Git was started but failed, unlike the case above, where it never ran.
  if (!r->ok()) {
    std::string words = r->describe();
    std::string err = trimSpace(r->err);
    if (!err.empty()) words += ": " + err;
    // The limit is tested first, so a run marked both timed out and cancelled reports a deadline.
    return Error(words, r->timedOut ? ErrorCode::deadline : r->cancelled ? ErrorCode::cancelled : ErrorCode::other);
  }
  return std::move(r->out);
}

Result<std::string> gitOut(const std::vector<std::string>& args, const GitOpts& opts) {
  return gitOutAt("", args, opts);
}

std::pair<std::string, bool> gitAt(const std::string& folder, const std::vector<std::string>& args,
                                   const GitOpts& opts) {
  auto r = gitOutAt(folder, args, opts);
  // The reason is dropped here: a timeout or a missing git looks the same as a ref that does not
  // exist. Use gitOutAt where the difference matters.
  if (!r) return {"", false};
  return {trimSpace(*r), true};
}

}  // namespace torvane
