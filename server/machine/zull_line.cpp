/*
 * Turns the words of a `zull` command into HTTP requests to the machine server and prints the
 * outcome. Hand verbs are passed on at once; for the others the base URL of the place is found
 * first. A command then either finishes by itself with an exit code or fills a list of requests,
 * which is sent in order until one fails. Failures are told on stderr with exit code 1.
 */
#include "machine/zull_line.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json/json.h"
#include "base/settings.h"
#include "base/text/strings.h"
#include "machine/agent_runner.h"
#include "machine/service_client.h"
#include "machine/zull_find.h"
#include "machine/zull_voice.h"
#include "machine/zull_words.h"
#include "places/apex.h"
#include "places/records.h"
#include "places/repos.h"
#include "protocol/mounts.h"

namespace torvane {
namespace {

// The path is relative to the place's base URL. A body of exactly "-" is replaced by standard
// input when the request's turn comes.
struct Ask {
  std::string method, path, body;
};

// What a command asks, and what it says when all went well.
struct Command {
  std::vector<Ask> asks;
  // When this is empty the answers' bodies go to standard output; otherwise they are withheld and
  // only this line is printed.
  std::string closing;
};

void say(FILE* to, const std::string& text) {
  fwrite(text.data(), 1, text.size(), to);
  if (text.empty() || text.back() != '\n') fputc('\n', to);
}
int fail(const std::string& text) {
  say(stderr, text);
  return 1;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

// Joins with single spaces: {"put", "a", "b", "c"} from 2 gives "b c". A start past the end gives
// "".
std::string joined(const std::vector<std::string>& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); i++) {
    if (i > from) out += ' ';
    out += args[i];
  }
  return out;
}

std::string standardInput() {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(0, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, size_t(n));
  }
  return out;
}

// A path goes into the URL as it stands, save the bytes a URL cannot carry at all.
std::string urlPath(const std::string& path) { return escapeKeeping(path, "-._~!$&'()*+,;=:@/?#%[]"); }

// A path whose ".." parts climb above the place: the URL would name something else, so it is asked for nowhere.
bool climbsOut(const std::string& path) {
  // "a/../b" counts 1, 0, 1 and stays inside; "a/../../b" reaches -1 and climbs out. Empty and "."
  // parts don't count, and dots after a "?" belong to the query.
  int depth = 0;
  std::string before = path.substr(0, path.find('?'));
  for (auto part : splitOn(before, '/')) {
    if (part == "..") depth--;
    else if (!part.empty() && part != ".") depth++;
    if (depth < 0) return true;
  }
  return false;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool chatID(const std::string& s) {
  // Compiled once and matched against the whole string, in lower case only, so a word that merely
  // contains an id is not taken for a chat.
  static const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return RE2::FullMatch(s, uuid);
}

// The place's own key, "" when it can't be read.
std::string placeKey(const std::string& base) {
  nlohmann::json self;
  if (lookAt(base, "", self) || !self.is_object() || !self.contains("key") || !self["key"].is_string()) return "";
  return self["key"].get<std::string>();
}

// SAY TARGET WORDS...: the asks that put the message in its chat, or the exit code of a failure.
std::optional<int> sayInto(const std::string& base, const std::vector<std::string>& args, int64_t clock, Command& cmd) {
  const char* hereVar = getenv("ZULL_HERE");
  std::string here = hereVar ? hereVar : "";
  std::string agent = agentRunning();
  // The variable being set at all, even to "", marks the voice when no agent is running; the
  // address in it is used further down.
  bool voice = agent.empty() && hereVar != nullptr;
  ChatMessage m;
  m.id = newID();
  m.role = agent.empty() ? "user" : "assistant";
  m.agent = agent;
  m.ts = clock;

  std::string target = fromLink(args[1]);
  std::string prefix, candidate = target;
  // "@ann/app/.chats/ID" splits into the prefix "@ann/app/" and the candidate "ID"; 7 is the
  // length of ".chats/". The prefix stays as written for the request path, while its trimmed form
  // "ann/app" is compared with keys and shown in the closing line.
  if (size_t cut = target.find(".chats/"); cut != std::string::npos) {
    prefix = target.substr(0, cut);
    candidate = target.substr(cut + 7);
  }
  std::string key = placeKey(base);
  std::string chatPlace = prefix;
  while (!chatPlace.empty() && (chatPlace.front() == '@' || chatPlace.front() == '/')) chatPlace.erase(0, 1);
  while (!chatPlace.empty() && (chatPlace.back() == '@' || chatPlace.back() == '/')) chatPlace.pop_back();
  if (chatPlace.empty()) chatPlace = key;

  std::string chat, messagePath;
  std::vector<std::string> words;
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  // An id with no words after it isn't a target; it becomes the text of a new chat.
  if (chatID(candidate) && args.size() >= 3) {
    if (voice) {
      // The check must pass before anything is queued, so a refused message leaves no trace.
      if (Err err = onlyClaudeHears(base, prefix, candidate)) return fail(err->text());
    } else {
      m.role = "assistant";
    }
    chat = candidate;
    words.assign(args.begin() + 2, args.end());
    messagePath = prefix;
  } else {
    chat = newID();
    nlohmann::ordered_json record{{"state", "open"}, {"created", clock}};
    // The chat's record is queued before its message. Sending stops at the first failure, so no
    // message is written into a chat whose record was refused. The first argument wasn't a chat,
    // so it counts as one of the words.
    cmd.asks.push_back({"PUT", ".chats/" + chat + "/chat.json", toWire(record)});
    words.assign(args.begin() + 1, args.end());
    chatPlace = key;
  }

  bool pointed = false;
  // Leading words that name something become pointers: with two existing files, "a.cpp b.cpp fix
  // both" points at a.cpp, adds b.cpp and says "fix both". The last word is never taken, so some
  // text remains.
  while (words.size() > 1 && pointsAt(base, words[0])) {
    Point p;
    p.at = fromLink(words[0]);
    if (!pointed) m.point = p;
    else m.more.push_back(p);
    pointed = true;
    words.erase(words.begin());
  }
  // Where the user stands is used only if no word pointed anywhere, the chat belongs to this same
  // place and the address still leads to something.
  if (!pointed && !here.empty() && baseOf(chatPlace) == baseOf(key) && pointsAt(base, here)) m.point.at = here;
  if (voice) {
    // The voice has to give its message as one argument. More than one word left means the first
    // was meant as a pointer but leads nowhere, and that is refused instead of being said aloud as
    // text.
    if (words.size() > 1) return fail("nothing at " + asLink(words[0]));
    m.text = toClaude(joined(words, 0));
  } else {
    m.text = joined(words, 0);
  }
  char stamp[32];
  // Padding to 13 digits makes file names sort by time as plain text, and the id keeps two
  // messages of the same millisecond apart.
  snprintf(stamp, sizeof stamp, "%013lld", (long long)clock);
  cmd.asks.push_back(
      {"PUT", messagePath + ".chats/" + chat + "/" + stamp + "-" + m.id + ".json", toWire(chatMessageJSON(m))});
  cmd.closing = "said in " + apexAt({chatPlace, ".chats", chat});
  return std::nullopt;
}

// GO TARGET: where the window goes, or the exit code of a failure.
std::optional<int> goTo(const std::string& base, const std::vector<std::string>& args, Command& cmd) {
  std::string target = fromLink(joined(args, 1));
  std::string site = siteAt(target);
  // Something that exists in the place wins over reading the target as a site. After that ".."
  // passes unchecked, and other targets that lead nowhere are looked up by name.
  if (!site.empty() && !somethingAt(base, target)) {
    target = site;
  } else if (target != ".." && !somethingAt(base, target)) {
    SeenPlaces seen = placesSeen(base);
    auto named = namedIn(seen.user, seen.places, target, true);
    // Moves only on exactly one match. With several, the error lists a `zull go` for each; with
    // none, it ends after the target.
    if (named.size() != 1) return fail("nothing at " + asLink(target) + orPlaces(named));
    target = "@" + named[0];
  }
  cmd.asks.push_back({"POST", ".zull/go", target});
  cmd.closing = "went to " + asLink(target);
  return std::nullopt;
}

// WRITE CHAT WORDS: the window goes to the chat and the hand puts the words in its field.
int writeInto(const std::string& base, const std::vector<std::string>& args) {
  std::string words = args.size() >= 3 ? joined(args, 2) : "";
  if (trimSpace(words).empty()) return fail("zull write CHAT \"the words\": the words can't be empty");
  std::string chat = fromLink(args[1]);
  if (!somethingAt(base, chat)) return fail("nothing at " + asLink(chat));
  // The window must be at the chat before the hand writes, since the hand's line names no chat.
  auto went = askZull("POST", base + "/.zull/go", chat);
  if (!went.ok() || went->status >= 300) return fail("the window didn't go to the chat");
  return handLine("write " + words);
}

// The command's asks, or the exit code of a command that ended without any.
std::optional<int> commandOf(const std::string& base, std::vector<std::string> args, int64_t clock, Command& cmd) {
  // "." and "/" both mean the place itself, whose path is empty.
  if (args[0] == "." || args[0] == "/") args[0] = "";
  std::string verb = upper(args[0]);
  size_t n = args.size();
  if (verb == "WRITE" && n >= 2) return writeInto(base, args);
  if (verb == "SAY" && n == 1) return fail("zull say ...");
  if (verb == "GO" && n >= 2) return goTo(base, args, cmd);
  if (verb == "FIND" && n >= 2) {
    say(stdout, findEverywhere(base, joined(args, 1)));
    return 0;
  }
  if (verb == "SAY") return sayInto(base, args, clock, cmd);
  if (verb == "SIGNOUT" && n == 1) {
    cmd.asks.push_back({"POST", ".zull/signout", ""});
  } else if (verb == "DELETE" && n == 2 && whole(fromLink(args[1]))) {
    // A DELETE whose one target passes whole() goes to its own endpoint with the path as the body;
    // any other is sent as a plain HTTP DELETE below.
    cmd.asks.push_back({"POST", ".zull/delete", fromLink(args[1])});
  } else if (verb == "MOVE" && n >= 3) {
    // The body carries the destination. It may have spaces without quotes, as the remaining words
    // are joined; the source is a single argument.
    cmd.asks.push_back({"MOVE", fromLink(args[1]), fromLink(joined(args, 2))});
  } else if ((verb == "PUT" || verb == "POST" || verb == "DELETE") && n >= 2) {
    cmd.asks.push_back({verb, fromLink(args[1]), joined(args, 2)});
  } else {
    std::string path = fromLink(joined(args, 0));
    // Several words without a known verb may still be one path with spaces, such as "my
    // notes.txt", so that is tried before the verb is called unknown. A single word skips this
    // check and is reported by the 404 when sent.
    if (n >= 2 && !somethingAt(base, path)) {
      say(stderr, "zull has no " + args[0] + ": a path alone reads it, `zull " + joined(args, 1) + "`");
      return 1;
    }
    cmd.asks.push_back({"GET", path, ""});
  }
  return std::nullopt;
}

int sendAll(const std::string& base, const Command& cmd) {
  for (const auto& ask : cmd.asks) {
    std::string body = ask.body == "-" ? standardInput() : ask.body;
    // The base URL is joined with a slash, so a leading one is dropped to avoid a double.
    std::string path = !ask.path.empty() && ask.path[0] == '/' ? ask.path.substr(1) : ask.path;
    if (climbsOut(path)) return fail("nothing at " + asLink(path));
    auto got = askZull(ask.method, base + "/" + urlPath(path), body);
    if (!got.ok()) return fail(got.error().text());
    if (got->status == 404) return fail("nothing at " + asLink(path));
    if (got->status >= 300) {
      fwrite(got->body.data(), 1, got->body.size(), stderr);
      return fail(got->statusLine);
    }
    if (cmd.closing.empty()) fwrite(got->body.data(), 1, got->body.size(), stdout);
  }
  if (!cmd.closing.empty()) say(stdout, cmd.closing);
  return 0;
}

}  // namespace

int handLine(const std::string& line) {
  auto got = askZull("POST", machineAt() + "/hand", line);
  if (!got.ok()) return fail("zull has a hand only where its app is running");
  fwrite(got->body.data(), 1, got->body.size(), got->status < 300 ? stdout : stderr);
  return got->status < 300 ? 0 : 1;
}

int zullLine(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::string verb = upper(args[0]);
    // Checked before any place is looked for, so the hand's verbs work from a folder that zull
    // doesn't know.
    for (const char* hand : {"LOOK", "PRESS", "PICK", "LIFT", "TYPE", "FILM"})
      if (verb == hand) return handLine(joined(args, 0));
  }
  std::string base = envText("ZULL_AT");
  if (base.empty()) {
    std::error_code ec;
    std::string here = std::filesystem::current_path(ec).string();
    if (ec) return fail("not a zull folder");
    // Without ZULL_AT the server is asked which place the current folder belongs to. Status 0
    // means nobody answered, which is told apart from a folder the server doesn't accept.
    auto [answer, status] = openAt(machineAt(), here, "", false);
    if (status == 0) return fail("zull isn't running");
    if (status != 200) return fail("not a zull folder");
    base = answer;
  }
  if (args.empty()) return arrive(base);
  // One reading of the clock serves the whole command, so a new chat's creation time equals its
  // first message's time.
  int64_t clock = nowMillis();
  Command cmd;
  if (auto code = commandOf(base, args, clock, cmd)) return *code;
  return sendAll(base, cmd);
}

}  // namespace torvane
