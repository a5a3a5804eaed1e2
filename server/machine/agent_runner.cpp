/*
 * Runs the agent as a child process for one chat and carries its words back into that chat.
 * runAgent gets the program's path from bringAgent, which installs and signs in under one lock,
 * then claudeRun feeds the prompt in and reads JSON records line by line until the output ends.
 * While a run lasts it is listed under its chat, so tellLiveAgent can write further messages to
 * the same child from other threads. The session id a run reports is kept in a file, and the next
 * run for that folder and chat resumes from it.
 */
#include "machine/agent_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs/atomic.h"
#include "base/fs/read_whole.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/proc/found.h"
#include "base/settings.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "keeper/machine.h"
#include "live/chat_files.h"
#include "live/seats.h"
#include "places/git_runner.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAgent = "claude";
// A line of the agent's output may be this long; a longer one is skipped, never held.
constexpr size_t kLineMost = 16 * 1024 * 1024;

// Created on first use and never destroyed, so a thread still running while the process exits
// finds a working mutex. The accessors for the sites and the live agents follow the same pattern.
std::mutex& installMu() {
  static auto* m = new std::mutex();
  return *m;
}

std::mutex programMu;
std::string sayProgram;

std::mutex sitesMu;
AgentSites& sites() {
  static auto* s = new AgentSites();
  return *s;
}

// A write to standard input of an agent that has gone raises SIGPIPE on the writing thread: held off here, and
// any that came taken away, so only the write's error tells of it.
bool writeAll(int fd, std::string_view bytes) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A SIGPIPE that was already pending before the write belongs to someone else and must stay
  // pending, so its presence is noted first.
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  bool ok = true;
  // A pipe may take only part of the bytes, so the rest is written in further rounds; an
  // interrupted write is simply tried again.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(size_t(n));
  }
  // The signal has to be taken away before the old mask returns, because unblocking would deliver
  // it, and its default action ends the process. The zero timeout makes this a poll that never
  // waits.
  if (!wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// A running session that can take more messages.
struct LiveAgent {
  // Guards the three fields below, which the run's reading thread and the callers of tellLiveAgent
  // share.
  std::mutex mu;
  UniqueFd in;
  bool closed = false;
  std::deque<std::string> waiting;  // written in, not yet echoed back

  // Holding mu.
  bool writeLocked(const nlohmann::json& v) {
    if (closed || !in.valid()) return false;
    return writeAll(in.get(), toWire(v) + "\n");
  }
  bool write(const nlohmann::json& v) {
    std::lock_guard lock(mu);
    return writeLocked(v);
  }
  // Closing the input tells the agent that no more messages will come. Without force it stays open
  // while a message is still waiting for its echo; with force it closes regardless. A second call
  // does nothing.
  void close(bool force) {
    std::lock_guard lock(mu);
    if (closed || (!force && !waiting.empty())) return;
    closed = true;
    in.reset();
  }
  void tookIn(const std::string& text) {
    std::lock_guard lock(mu);
    // One echo clears one entry, so the same text sent twice waits for two echoes. A text that
    // isn't waiting, such as the first prompt, changes nothing.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (*it == text) {
        waiting.erase(it);
        return;
      }
    }
  }
};

// Guards the map alone; each agent's own state is under its own mutex.
std::mutex liveMu;
std::map<std::string, std::shared_ptr<LiveAgent>>& liveAgents() {
  static auto* m = new std::map<std::string, std::shared_ptr<LiveAgent>>();
  return *m;
}

nlohmann::json userRecord(const std::string& text) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = {{"content", text}, {"role", "user"}};
  j["parent_tool_use_id"] = nullptr;
  j["session_id"] = "";
  j["type"] = "user";
  return j;
}

// The program set by setSayProgram, else the path of the running executable; "" when that link
// can't be read, and agentSays then posts nothing.
std::string selfProgram() {
  {
    std::lock_guard lock(programMu);
    if (!sayProgram.empty()) return sayProgram;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.string();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The browser hop: a link the sign-in wants to show goes to the command line's `go`, and so to the window.
std::string browserHopScript() {
  std::string path = zullCache({"browser"});
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::chmod(fs::path(path).parent_path().c_str(), 0700);
  writeAtomic(path, std::string_view("#!/bin/sh\nexec zull go \"$1\"\n"), 0700);
  return path;
}

// The installer the settings name, and whether its bytes are the ones the settings vouch for.
std::string verifiedInstaller() {
  std::string installer = setting("TORVANE_AGENT_INSTALLER");
  std::string digest = lowerASCII(trimSpace(setting("TORVANE_AGENT_INSTALLER_SHA256")));
  if (installer.empty()) return "";
  std::string bytes;
  // The 32 bytes of the hash are written as 64 hex digits, so a missing or shortened digest is
  // refused before the file is even read.
  if (digest.size() != 64 || !readWhole(installer, bytes) || !sameText(shortHash(bytes, 32), digest)) {
    logf("couldn't bring %s: the installer %s is not the one vouched for", kAgent, installer.c_str());
    return "";
  }
  return installer;
}

}  // namespace

std::string agentRunning() {
  if (startsWith(lowerASCII(envText("AI_AGENT")), kAgent) || !envText("CLAUDECODE").empty()) return kAgent;
  return "";
}

void setSayProgram(const std::string& path) {
  std::lock_guard lock(programMu);
  sayProgram = path;
}

void setAgentSites(AgentSites s) {
  std::lock_guard lock(sitesMu);
  sites() = std::move(s);
}

ChildSpec agentCommand(const Context& limit, const std::string& path, const std::string& folder,
                       const std::vector<std::string>& args) {
  ChildSpec job;
  job.program = path;
  job.args = args;
  job.dir = folder;
  job.ctx = limit;
  std::vector<std::string> paths = {fs::path(path).parent_path().string()};
  std::string git = gitFound();
  if (!git.empty()) paths.push_back(fs::path(git).parent_path().string());
  // The inherited PATH is held back here and joined after the two folders in front. With the agent
  // in /opt/a, git in /usr/bin and an inherited /bin, the child gets PATH=/opt/a:/usr/bin:/bin.
  // Callers that want AI_AGENT or BROWSER set must add it to the returned job, since this loop
  // filters only what is inherited.
  for (const auto& entry : processEnv()) {
    auto [name, value] = cutFirst(entry, '=');
    if (name == "CLAUDECODE" || name == "AI_AGENT" || startsWith(name, "CLAUDE_CODE_")) continue;
    if (lowerASCII(name) == "path") {
      paths.push_back(value);
      continue;
    }
    job.env.push_back(entry);
  }
  std::string joined;
  for (const auto& p : paths) joined += (joined.empty() ? "" : ":") + p;
  job.env.push_back("PATH=" + joined);
  return job;
}

// A child that couldn't be started counts as not signed in, just like one that exits with a
// failure.
bool claudeSignedIn(const std::string& path, const std::string& folder) {
  ChildSpec job = agentCommand(Context::withTimeout(Context::background(), 10s), path, folder, {"auth", "status"});
  auto res = runChild(job);
  return res && res->ok();
}

std::string bringClaude(const Context& limit, const std::string& folder) {
  std::string path = found(kAgent);
  if (path.empty()) {
    std::string installer = verifiedInstaller();
    if (!installer.empty()) {
      ChildSpec job = agentCommand(limit, installer, folder, {});
      auto res = runChild(job);
      if (!res) logf("couldn't bring %s: %s", kAgent, res.error().text().c_str());
      else if (!res->ok()) logf("couldn't bring %s: %s", kAgent, res->describe().c_str());
    }
    // Whether the program can be found now decides, not how the installer ended.
    path = found(kAgent);
  }
  if (!path.empty() && !claudeSignedIn(path, folder)) {
    // The callbacks are copied out under the lock and called without it, so a slow window doesn't
    // hold up setAgentSites.
    AgentSites s;
    {
      std::lock_guard lock(sitesMu);
      s = sites();
    }
    // The names are taken before the sign-in opens anything, so that closeSince can tell the sites
    // that came with it from the ones already open. It is called after a failed sign-in too.
    std::vector<std::string> before = s.names ? s.names() : std::vector<std::string>{};
    ChildSpec job = agentCommand(limit, path, folder, {"auth", "login"});
    job.env.push_back("BROWSER=" + browserHopScript());
    job.feedInput = true;
    auto child = Child::spawn(job);
    if (!child) {
      logf("claude didn't sign in: %s %s", child.error().text().c_str(), "");
    } else {
      UniqueFd in = (*child)->takeInput();  // open for as long as the sign-in runs
      (*child)->pump();
      in.reset();
      ChildResult res = (*child)->reap();
      if (!res.ok())
        logf("claude didn't sign in: %s %s", res.describe().c_str(), glimpse(res.out + res.err, 60).c_str());
    }
    if (s.closeSince) s.closeSince(before);
  }
  // A failed sign-in is only logged: the path is still returned, and the caller goes on to run the
  // agent with it.
  return path;
}

std::string bringAgent(const std::string& folder, const std::string& chat) {
  std::string path = found(kAgent);
  if (!path.empty() && claudeSignedIn(path, folder)) return path;
  // Chats that need an install or a sign-in take turns. One that waited here goes through
  // bringClaude's own checks again, so it doesn't repeat what the chat before it finished. The ten
  // minutes start once the lock is held, so waiting doesn't use them up.
  std::lock_guard lock(installMu());
  Context limit = Context::withTimeout(Context::background(), 10min);
  Seat seat = sitFor(folder, kAgent, chat, [limit] { limit.cancel(); });
  path = bringClaude(limit, folder);
  seat.leave();
  limit.cancel();
  return path;
}

std::string claudeSessionFile(const std::string& folder, const std::string& chat) {
  // The zero byte keeps the two names apart: folder "ab" with chat "c" would otherwise hash the
  // same as folder "a" with chat "bc".
  return zullCache({"sessions", shortHash(folder + '\0' + chat, 12)});
}

// With most = 10, "hello\nworld again" gives "hello" from the line end, then "world agai" cut at
// ten bytes, then "n". The limit must be above zero, since each round has to shorten the rest.
std::vector<std::string> sayPieces(const std::string& text, size_t most) {
  std::vector<std::string> pieces;
  std::string rest = trimSpace(text);
  while (rest.size() > most) {
    size_t cut = rest.rfind('\n', most);
    if (cut == std::string::npos || cut == 0) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the
      // character's first byte: "abcé" with most = 4 is cut at 3, before the é. If that leads back
      // to the very start, the cut stays at the limit so that the loop still moves on.
      cut = most;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = most;
    }
    std::string piece = trimSpace(rest.substr(0, cut));
    if (!piece.empty()) pieces.push_back(piece);
    rest = trimSpace(rest.substr(cut));
  }
  if (!rest.empty()) pieces.push_back(rest);
  return pieces;
}

bool agentSays(const std::string& folder, const std::string& chat, const std::string& text) {
  std::string program = selfProgram();
  if (program.empty()) return false;
  bool all = true;
  // A piece that fails doesn't stop the ones after it. Blank text has no pieces and answers true
  // without posting, which is why claudeRun checks for blank words before it calls.
  for (const auto& piece : sayPieces(text, kSayMost)) {
    Context limit = Context::withTimeout(Context::background(), 30s);
    ChildSpec job = agentCommand(limit, program, folder, {"zull", "say", chat, piece});
    // agentCommand dropped this mark from the inherited environment; it is put back so that
    // agentRunning in the child names the agent as the speaker.
    job.env.push_back("AI_AGENT=claude");
    auto res = runChild(job);
    if (res && res->ok()) continue;
    std::string why = res ? res->describe() : res.error().text();
    std::string out = res ? res->out + res->err : "";
    logf("%s couldn't say in %s: %s %s", kAgent, folder.c_str(), why.c_str(), glimpse(out, 60).c_str());
    all = false;
  }
  return all;
}

bool tellLiveAgent(const std::string& chat, const std::string& text) {
  std::shared_ptr<LiveAgent> live;
  {
    std::lock_guard lock(liveMu);
    auto it = liveAgents().find(chat);
    if (it == liveAgents().end()) return false;
    live = it->second;
  }
  // The map's lock is already released, so a slow write to one agent doesn't block the lookup of
  // others. Queueing and writing happen under one hold of this lock, so a close can't fall between
  // them, and on failure the last entry is still this text.
  std::lock_guard lock(live->mu);
  if (live->closed) return false;
  live->waiting.push_back(text);
  if (live->writeLocked(userRecord(text))) return true;
  live->waiting.pop_back();
  return false;
}

AgentRun claudeRun(const std::string& path, const std::string& folder, const std::string& chat,
                   const std::string& prompt, const std::string& session) {
  AgentRun run;
  Context limit = Context::withTimeout(Context::background(), 30min);
  std::vector<std::string> args = {
      "-p",        "--input-format",         "stream-json",       "--output-format",  "stream-json",
      "--verbose", "--replay-user-messages", "--permission-mode", "bypassPermissions"};
  if (!session.empty()) {
    args.push_back("--resume");
    args.push_back(session);
  }
  // Both the time limit and a stop from the seat cancel the same context; this flag tells them
  // apart after the run. It is shared because the seat's callback keeps its own copy.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  Seat seat = sitFor(folder, kAgent, chat, [limit, stopped] {
    stopped->store(true);
    limit.cancel();
  });
  ChildSpec job = agentCommand(limit, path, folder, args);
  job.feedInput = true;
  job.ownGroup = true;
  // Stopping a run ends it and everything it started at once.
  job.stopSignal = SIGKILL;
  job.killGrace = 1s;
  auto child = Child::spawn(job);
  if (!child) {
    seat.leave();
    limit.cancel();
    return run;
  }
  auto live = std::make_shared<LiveAgent>();
  live->in = (*child)->takeInput();
  // The prompt goes in before the run is listed, so no message from tellLiveAgent can get ahead of
  // it. It isn't put among the waiting texts, so it never keeps the input open.
  live->write(userRecord(prompt));
  {
    std::lock_guard lock(liveMu);
    liveAgents()[chat] = live;
  }

  // Handles one output line. Lines that aren't a JSON object, and records of other types, are
  // passed over without ending the run.
  auto handle = [&](std::string_view line) {
    nlohmann::json rec;
    try {
      rec = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      return;
    }
    if (!rec.is_object()) return;
    auto text = [](const nlohmann::json& j, const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string type = text(rec, "type");
    // The id is kept as soon as the session begins, so a run that is cut off later can still be
    // resumed. A failure to keep it is logged, and the run counts as started all the same.
    if (type == "system" && text(rec, "subtype") == "init" && !text(rec, "session_id").empty()) {
      std::string file = claudeSessionFile(folder, chat);
      std::error_code ec;
      fs::create_directories(fs::path(file).parent_path(), ec);
      ::chmod(fs::path(file).parent_path().c_str(), 0700);
      if (writeAtomic(file, text(rec, "session_id"), 0600)) {
        logf("the agent's session of chat %s could not be kept", chat.c_str());
      }
      run.started = true;
    } else if (type == "assistant") {
      auto message = rec.find("message");
      if (message == rec.end() || !message->is_object()) return;
      auto content = message->find("content");
      if (content == message->end() || !content->is_array()) return;
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        std::string kind = text(block, "type");
        if (kind == "tool_use") {
          auto input = block.find("input");
          auto [doing, at] = doingOf(folder, text(block, "name"), input == block.end() ? "{}" : input->dump());
          seat.doing(doing, at);
        } else if (kind == "text" && !trimSpace(text(block, "text")).empty()) {
          // Words end the tool call shown before them, so the seat's line is cleared before they
          // are posted.
          seat.doing("", "");
          if (agentSays(folder, chat, text(block, "text"))) run.said = true;
        }
      }
    } else if (type == "user") {
      auto message = rec.find("message");
      if (message == rec.end() || !message->is_object()) return;
      auto content = message->find("content");
      // A plain string is the form userRecord sends, so this is where an echoed message is
      // matched; content in any other form is ignored.
      if (content != message->end() && content->is_string()) live->tookIn(content->get<std::string>());
    } else if (type == "result") {
      // A result ends one turn. If a message was written in during that turn and not yet echoed,
      // the input stays open and the agent can go on to it; a later result closes the input once
      // nothing waits.
      live->close(false);
      auto isError = rec.find("is_error");
      std::string result = text(rec, "result");
      // An error's text is posted only when nothing else of this run reached the chat, so that the
      // reader learns why there was no answer.
      if (isError != rec.end() && isError->is_boolean() && isError->get<bool>() && !run.said &&
          !trimSpace(result).empty()) {
        if (agentSays(folder, chat, result)) run.said = true;
      }
    }
  };

  // Output comes in chunks that needn't end at a line end, so the unfinished line is carried over.
  // The chunks {"a" and :1}\n{ lead to one call with {"a":1}, and the last brace waits for more.
  std::string pending;
  bool skipping = false;  // inside a line past the most a line may be
  (*child)->pump([&](std::string_view bytes) {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      if (!skipping) {
        // A line of exactly kLineMost bytes is still handled. One byte more drops what was
        // gathered and gives its memory back, and reading resumes after the next line end.
        if (pending.size() + part.size() > kLineMost) {
          pending.clear();
          pending.shrink_to_fit();
          skipping = true;
        } else {
          pending.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) handle(pending);
      pending.clear();
      skipping = false;
      bytes.remove_prefix(nl + 1);
    }
    return true;
  });
  // The last line may end with the output instead of a line end.
  if (!skipping && !pending.empty()) handle(pending);
  ChildResult res = (*child)->reap();

  {
    std::lock_guard lock(liveMu);
    auto it = liveAgents().find(chat);
    // A later run for the same chat may have replaced the entry, and that one must stay listed.
    if (it != liveAgents().end() && it->second == live) liveAgents().erase(it);
  }
  // A caller that fetched this agent just before it left the map now finds it closed and gets
  // false, not a message lost in a dead pipe.
  live->close(true);
  seat.leave();
  limit.cancel();
  // Reported as both said and started, so that runAgent neither tries again nor posts that the
  // agent said nothing after someone stopped it.
  if (stopped->load()) return AgentRun{true, true};
  if (!res.ok() && !run.said) {
    logf("claude didn't answer in %s: %s %s", folder.c_str(), res.describe().c_str(), glimpse(res.err, 60).c_str());
  }
  return run;
}

void runAgent(const std::string& folder, const std::string& chat, const std::string& prompt) {
  std::string path = bringAgent(folder, chat);
  if (path.empty()) {
    std::string words = setting("TORVANE_AGENT_INSTALL_WORDS",
                                "install the claude command line on this computer yourself, then write to me again.");
    agentSays(folder, chat, "claude isn't on this computer. to bring it: " + words);
    return;
  }
  std::string file = claudeSessionFile(folder, chat);
  std::string session = trimSpace(readWhole(file));
  AgentRun run = claudeRun(path, folder, chat, prompt, session);
  // A resumed run that never began a session suggests the kept id no longer works, so the id is
  // forgotten and the prompt is tried once more in a fresh session.
  if (!run.started && !session.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    run = claudeRun(path, folder, chat, prompt, "");
  }
  if (!run.said) agentSays(folder, chat, "claude woke and said nothing");
}

}  // namespace torvane
