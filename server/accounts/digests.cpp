/*
 * Mails chat messages to the readers who have not been told of them yet. A pass walks the places,
 * takes the chats whose last update is old enough but not too old, and has pickDue choose the
 * readers owed a letter. Choosing moves a reader's told mark forward and notes the move in the
 * chat's sending file before a task of its own sends the letter. letterDone removes that note, and
 * after a failure puts the mark back so that a later pass can choose the reader again.
 * resumeLetters does the same for notes still lying there, and the last functions move marks
 * without any letter.
 */
#include "accounts/digests.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "accounts/domains.h"
#include "accounts/join_leave.h"
#include "accounts/kept.h"
#include "accounts/landing.h"
#include "accounts/mailboxes.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/dot_rules.h"
#include "places/lines.h"
#include "places/roles.h"
#include "places/walks.h"

namespace torvane {
namespace {

bool blank(const std::string& text) { return trimSpace(text).empty(); }

// The names are gathered and sorted before any is handed out, so the caller may delete the files
// as it goes. "c1.json" gives "c1"; a bare ".json" is passed over, as its id would be empty. A
// folder that can't be opened gives no ids.
std::vector<std::string> chatIdsIn(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) out.push_back(n.substr(0, n.size() - 5));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The instance place first, then every account space and place; branches are not visited.
void eachDigestLoc(const std::function<void(const std::string& owner, const std::string& name)>& visit) {
  visit("", "");
  eachLoc(visit);
}

// The chats of the folder that may have changed in the last day, in listChats order. Every write in a chat
// rewrites its chat.json, so a description last written over a day ago is not read at all: a pass costs what
// changed, not every chat there is.
std::vector<ChatMeta> changedChats(const std::string& folder, int64_t nowMs) {
  std::vector<ChatMeta> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n == "." || n == "..") continue;
    struct stat st {};
    // Anything without a readable chat.json, a stray file for one, is no chat.
    if (::stat((folder + "/" + n + "/chat.json").c_str(), &st) != 0) continue;
    int64_t written = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // A minute of slack for clocks and for files copied with their times.
    if (nowMs - written >= kDigestLookMs + 60'000) continue;
    ids.push_back(std::move(n));
  }
  ::closedir(d);
  // The folder is read in no fixed order; sorted ids make chats that tie on both times below come
  // out the same way on each pass.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids)
    if (auto meta = readChatMeta(folder, id)) out.push_back(std::move(*meta));
  // The later sort decides first, as both are stable: latest update on top, then the earlier
  // created, then the id. Swapping the two would order the chats by creation.
  std::stable_sort(out.begin(), out.end(), [](const ChatMeta& a, const ChatMeta& b) { return a.created < b.created; });
  std::stable_sort(out.begin(), out.end(), [](const ChatMeta& a, const ChatMeta& b) { return a.updated > b.updated; });
  return out;
}

std::string placeId(const std::string& owner, const std::string& name) { return locID(PlaceLoc{owner, name}); }

// The points of a message that name a path: its own, then its further ones.
std::vector<Point> pointsOf(const ChatMessage& m) {
  std::vector<Point> out;
  if (!m.point.at.empty()) out.push_back(m.point);
  for (const auto& p : m.more)
    if (!p.at.empty()) out.push_back(p);
  return out;
}

// A dot counts only in the last segment: "v1.2/readme" has no extension, and "notes/Page.HTML"
// gives ".html".
std::string extensionOf(const std::string& at) {
  size_t slash = at.rfind('/');
  size_t dot = at.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lowerASCII(at.substr(dot));
}

std::string baseNameOf(const std::string& at) {
  size_t slash = at.rfind('/');
  return slash == std::string::npos ? at : at.substr(slash + 1);
}

// Escapes segment by segment, so that the slashes stay separators. A path ending in "/" goes round
// once more with an empty segment and so keeps its last slash.
std::string escapedAt(const std::string& at) {
  std::string out;
  size_t from = 0;
  while (true) {
    size_t slash = at.find('/', from);
    out += escapePathSegment(at.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    out += "/";
    from = slash + 1;
  }
  return out;
}

std::string subjectOf(const std::string& owner, const std::string& name, const ChatMeta& chat) {
  if (!chat.name.empty()) return chat.name;
  for (const auto& m : chat.pins)
    if (!blank(m.text)) return glimpse(m.text, 80);
  return baseOf(name);
}

// Carriage returns are dropped and each newline opens a new quoted line, so "a\r\nb" and "a\nb"
// both become "> a\r\n> b".
std::string quotedLines(const std::string& quote) {
  std::string out = "> ";
  for (char c : quote) {
    if (c == '\n') out += "\r\n> ";
    else if (c != '\r') out += c;
  }
  return out;
}

// Sends one due letter; whether a try went through.
bool sendDigest(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
                const ChatMeta& chat, const std::string& subject, const std::string& from, const Reader& r,
                const DigestRun& run) {
  return paced(
      [&]() -> Err {
        // Built inside the paced call and not before it, so the files and the reader's role are
        // read when the letter is about to go.
        DigestMail mail = digestMail(owner, name, messages, chat, subject, from, r);
        return sendLetter(mail.fromName, mail.from, mail.to, mail.subject, mail.letter);
      },
      run.pacing);
}

}  // namespace

// Expects the messages oldest first. With told at 0, messages by others at 10 and 20, the reader's
// own at 30 and another's at 40 leave only the one at 40.
std::vector<ChatMessage> untold(const std::vector<ChatMessage>& heard, const std::string& who, int64_t told,
                                const std::function<bool(const ChatMessage&)>& counts) {
  std::vector<ChatMessage> out;
  for (const auto& m : heard) {
    // Whoever writes in a chat is taken to have read what stood above, whatever their mark says.
    if (m.author == who) {
      out.clear();
      continue;
    }
    if (m.ts > told && (!counts || counts(m)) && !blank(m.text)) out.push_back(m);
  }
  // Only the newest are kept when there are too many; the mark still moves past those dropped
  // here.
  if (out.size() > kDigestMessages) out.erase(out.begin(), out.end() - kDigestMessages);
  return out;
}

// One limiter for the whole process, so an author's first letters to outsiders are counted
// together across places and chats.
Limiter& outsiderLetters() {
  static Limiter limiter(std::chrono::hours(24), 50);
  return limiter;
}

// Used in two ways: as the references that tie an answer to the person's own letters, and, when
// empty, as the sign that they never wrote to this chat by mail.
std::vector<std::string> lettersIn(const std::vector<ChatMessage>& messages, const std::string& who) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (!m.letter.empty() && m.author == who) out.push_back(m.letter);
  return out;
}

// The marks move before any letter is sent, so a pass that comes while one is under way finds the
// reader told and does not choose them twice. Readers not chosen keep their marks.
std::vector<Reader> pickDue(const std::string& owner, const std::string& name, const std::string& chat,
                            const std::vector<ChatMessage>& messages, std::vector<Reader> readers, int64_t nowMs) {
  std::vector<Reader> due;
  editTold(owner, name, chat, [&](KeptMarks& marks) {
    for (auto& r : readers) {
      auto at = marks.find(r.who);
      int64_t told = at == marks.end() ? 0 : at->second;
      const ChatMessage* last = lastOf(messages, [&](const ChatMessage& m) { return r.counts(m); });
      // The wait runs from the last message that counts for this reader, so each new one starts it
      // over, and a mark at or past that message means nothing is owed.
      if (!last || nowMs - last->ts < kDigestDueMs || told >= last->ts) continue;
      r.hears = untold(r.hears, r.who, told, [&](const ChatMessage& m) { return r.counts(m); });
      if (r.hears.empty()) continue;
      // Refers into r.hears, so it must not be used once r has been moved into due.
      const std::string& author = r.hears.back().author;
      // A new outsider's first letter, caused by a person of the service: one author may not mail the world.
      if (!r.member && !isEmail(author) && told == 0 && lettersIn(messages, r.who).empty() &&
          !outsiderLetters().allow(author, Limiter::Clock::now()))
        continue;
      // Both ends of the move are kept for undoing it. With a mark of 100 and a last message at
      // 250, was is 100, upTo is 250 and the mark becomes 250.
      r.was = told;
      r.upTo = last->ts;
      marks[r.who] = last->ts;
      due.push_back(std::move(r));
    }
    return !due.empty();
  });
  if (due.empty()) return due;
  // The same two ends on disk, for resumeLetters to undo the move if letterDone never runs.
  editKept(sendingFile(owner, name, chat), [&](KeptPairs& sending) {
    for (const auto& r : due) sending[r.who] = {r.was, r.upTo};
    return true;
  });
  return due;
}

// Closes what pickDue opened for one reader. A failed letter sets the mark back first and drops
// the note after, so an end between the two steps still leaves the note behind.
void letterDone(const std::string& owner, const std::string& name, const std::string& chat, const Reader& reader,
                bool sent) {
  if (!sent) {
    editTold(owner, name, chat, [&](KeptMarks& marks) {
      auto it = marks.find(reader.who);
      // Someone read the chat meanwhile: what they saw stays told.
      if (it == marks.end() || it->second != reader.upTo) return false;
      it->second = reader.was;
      return true;
    });
  }
  editKept(sendingFile(owner, name, chat), [&](KeptPairs& sending) {
    auto it = sending.find(reader.who);
    // A note with another upTo belongs to a later letter to the same reader and must stay.
    if (it == sending.end() || it->second.second != reader.upTo) return false;
    sending.erase(it);
    return true;
  });
}

// Puts the letter together for one reader. A member is known by account and mailed at the address
// mailOf finds; an outsider's who is the address itself.
DigestMail digestMail(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
                      const ChatMeta& chat, const std::string& subject, const std::string& from, const Reader& r) {
  bool editor = false;
  if (r.member) {
    Lines lines = listed(PlaceLoc{owner, name});
    auto it = lines.find(lowerASCII(r.who));
    std::string rest = it == lines.end() ? "" : trimSpace(it->second);
    // Only a line that is exactly "edit" or "own" once trimmed makes an editor.
    editor = rest == "edit" || rest == "own";
  }
  DigestBody body = letterOfChat(owner, name, chat.id, r.hears, r.member, editor);
  DigestMail mail;
  mail.fromName = r.hears.empty() ? "" : knownAs(r.hears.back().author);
  mail.from = from;
  mail.to = r.member ? mailOf(r.who) : r.who;
  mail.subject = subject;
  mail.letter = Letter{body.text, body.html, std::move(body.files), "", chat.id, {}};
  if (!r.member) {
    // An outsider who has written by mail gets an answer to those letters, with "Re: " before the
    // subject; a first letter has neither.
    mail.letter.refs = lettersIn(messages, r.who);
    if (!mail.letter.refs.empty()) mail.subject = "Re: " + subject;
  }
  if (r.leaves) mail.letter.leave = leaveLink(owner, name, r.who);
  return mail;
}

DigestBody letterOfChat(const std::string& owner, const std::string& name, const std::string& chat,
                        const std::vector<ChatMessage>& messages, bool member, bool editor, const PointedRead& read) {
  // The conditional makes a temporary, which this reference keeps alive until the function
  // returns.
  const PointedRead& reader = read ? read : PointedRead(placeFile);
  std::set<std::string> authors;
  for (const auto& m : messages) authors.insert(m.author);
  // Links are written only for readers who can open them: members, or everyone when the place may
  // be seen without an account.
  bool open = member || mayAt(owner, name, "", levelSee);
  std::vector<std::string> lines;
  DigestBody out;
  // Counts the attachments of all the messages together, so the limit holds for the letter and not
  // for each message.
  size_t size = 0;
  for (size_t i = 0; i < messages.size(); i++) {
    const ChatMessage& m = messages[i];
    // Names appear only when there are two authors or more, and then at each change: messages by
    // A, A, B, A get a name before the first, third and fourth.
    if (authors.size() >= 2 && (i == 0 || m.author != messages[i - 1].author)) lines.push_back(knownAs(m.author));
    // Links to whole files wait here until after the message's text, while a quoted point puts its
    // link and quote before it.
    std::vector<std::string> held;
    for (const auto& p : pointsOf(m)) {
      std::string quote = trimSpace(p.quote);
      std::optional<std::string> bytes;
      // The files a letter brought are its writer's own, whoever they are at the place; every other point is read
      // only as far as the message's author may read it.
      std::string brought = ".chats/" + chat + "/" + m.id + "/";
      // For message m7 of chat c1, ".chats/c1/m7/photo.png" is its own, but a path with a further
      // folder below m7 is not. Such a file is read with the owner's rights, so this test must
      // stay narrow.
      bool own = !m.letter.empty() && p.at.rfind(brought, 0) == 0 && plainSegment(p.at.substr(brought.size()));
      // A point with a quote is never read, so it can't become the HTML part or an attachment.
      if (quote.empty()) bytes = reader(owner, name, p.at, own ? owner : m.author);
      bool whole = bytes.has_value();
      std::string ext = extensionOf(p.at);
      bool linked = true;
      // The first page that could be read becomes the letter's HTML, except for editors. It keeps
      // its link as well, since linked stays true.
      if (whole && out.html.empty() && !editor && (ext == ".html" || ext == ".htm")) {
        auto domains = domainsOf(owner, name);
        std::string base =
            domains.empty() ? pointedAt(owner, name, p.at) : "https://" + domains.front() + "/" + escapedAt(p.at);
        out.html = asLetter(*bytes, base);
      } else if (whole && (!member || (editor && dotOf(p.at, false).rule.reads > levelView))) {
        // A file that would pass the limit falls back to a link, and a smaller one after it may
        // still fit.
        if (size + bytes->size() <= kDigestAttachBytes) {
          size += bytes->size();
          out.files.push_back({baseNameOf(p.at), std::move(*bytes)});
          linked = false;
        }
      }
      if (!linked || !open) continue;
      std::string link = pointedAt(owner, name, p.at);
      if (link.empty()) continue;
      if (!quote.empty()) {
        lines.push_back(link);
        lines.push_back(quotedLines(quote));
      } else {
        held.push_back(link);
      }
    }
    lines.push_back(trimSpace(m.text));
    for (auto& l : held) lines.push_back(std::move(l));
  }
  if (member) lines.push_back("https://" + apexAt({owner, name}) + "?chat=" + chat);
  // Blocks are set apart by an empty line, and the text ends with a line break.
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out.text += "\r\n\r\n";
    out.text += lines[i];
  }
  out.text += "\r\n";
  return out;
}

void sendChatLetters(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
                     const ChatMeta& chat, int64_t nowMs, const std::vector<Reader>& readers, const DigestRun& run) {
  if (readers.empty()) return;
  std::vector<Reader> due = pickDue(owner, name, chat.id, messages, readers, nowMs);
  if (due.empty()) return;
  std::string subject = subjectOf(owner, name, chat);
  // The sender is the chat's own mailbox, else the place's, else the service's address.
  std::string from = chat.mailbox;
  if (from.empty()) from = placeMailbox(owner, name);
  if (from.empty()) from = mailFrom();
  // The tasks may outlive this call, so they share one copy of the messages and capture the rest
  // by value.
  auto shared = std::make_shared<const std::vector<ChatMessage>>(messages);
  for (auto& r : due) {
    auto task = [owner, name, shared, chat, subject, from, r, run]() {
      bool sent = sendDigest(owner, name, *shared, chat, subject, from, r, run);
      letterDone(owner, name, chat.id, r, sent);
    };
    if (run.start) run.start(task);
    else go(task);
  }
}

// Messages and readers are loaded only for chats inside the time window, as this is the costly
// part of a pass.
void digestPass(int64_t nowMs, const ChatReaders& readers, const DigestRun& run) {
  eachDigestLoc([&](const std::string& owner, const std::string& name) {
    std::string folder = chatsDir(owner, name);
    if (folder.empty() || !isDir(folder)) return;
    for (const auto& chat : changedChats(folder, nowMs)) {
      int64_t age = nowMs - chat.updated;
      // changedChats judged by the file's time, with slack; this goes by the chat's own update
      // time. A chat still in use waits, and one quiet for kDigestLookMs or longer is given up.
      if (age < kDigestDueMs || age >= kDigestLookMs) continue;
      auto messages = readChatMessages(folder, chat.id);
      auto rs = readers(owner, name, messages);
      sendChatLetters(owner, name, messages, chat, nowMs, rs, run);
    }
  });
}

void sendDueLetters(std::chrono::system_clock::time_point now) {
  digestPass(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(), readersOf);
}

// Sends nothing itself: with the mark set back, a later pass chooses the reader again if the chat
// is still inside the window. Must run before letters are being sent, or it would take the note of
// one under way for a leftover and have it sent twice.
void resumeLetters() {
  eachDigestLoc([&](const std::string& owner, const std::string& name) {
    std::string dir = keptDir(owner, name);
    if (dir.empty()) return;
    for (const auto& chat : chatIdsIn(dir + "/sending")) {
      std::string path = dir + "/sending/" + chat + ".json";
      KeptPairs left;
      editKept(path, [&](KeptPairs& pairs) {
        left = pairs;
        return false;
      });
      ::unlink(path.c_str());
      for (const auto& [who, pair] : left) {
        logf("letter to %s in %s/%s left unsent: sending again", who.c_str(), placeId(owner, name).c_str(),
             chat.c_str());
        editTold(owner, name, chat, [&](KeptMarks& marks) {
          auto it = marks.find(who);
          // A note of 100 and 250 sets the mark back to 100 only while it still stands at 250; a
          // mark moved since then stays.
          if (it == marks.end() || it->second != pair.second) return false;
          it->second = pair.first;
          return true;
        });
      }
    }
  });
}

// Moves each person's saw mark to the last message of every chat at the place; the told marks stay
// as they are.
void sawAll(const PlaceLoc& at, const std::vector<std::string>& people) {
  if (people.empty()) return;
  std::string folder = chatsDir(at.owner, at.name);
  if (folder.empty() || !isDir(folder)) return;
  for (const auto& chat : listChats(folder)) {
    auto messages = readChatMessages(folder, chat.id);
    const ChatMessage* last = lastOf(messages);
    if (!last) continue;
    int64_t ts = last->ts;
    editKept(sawFile(at.owner, at.name, chat.id), [&](KeptMarks& marks) {
      bool moved = false;
      // markUp stands first so that it runs for everyone; the other way round, the first moved
      // mark would skip the rest.
      for (const auto& p : people) moved = markUp(marks, lowerASCII(p), ts) || moved;
      return moved;
    });
  }
}

// Moves both the told and the saw mark of one person up to the chat's last update, so what they
// have read is not mailed to them. An unknown chat or an empty caller changes nothing.
void toldChat(const PlaceLoc& at, const std::string& caller, const std::string& chat) {
  if (caller.empty()) return;
  std::string folder = chatsDir(at.owner, at.name);
  if (folder.empty()) return;
  auto meta = readChatMeta(folder, chat);
  if (!meta) return;
  int64_t updated = meta->updated;
  editTold(at.owner, at.name, chat, [&](KeptMarks& marks) { return markUp(marks, caller, updated); });
  editKept(sawFile(at.owner, at.name, chat),
           [&](KeptMarks& marks) { return markUp(marks, lowerASCII(caller), updated); });
}

// Marks the chats of a place as told for one person, so that only later messages are mailed to
// them. It goes by the last message that byPerson passes, and chats without one are left alone.
void toldAll(const std::string& owner, const std::string& name, const std::string& person) {
  if (person.empty()) return;
  std::string folder = chatsDir(owner, name);
  if (folder.empty() || !isDir(folder)) return;
  for (const auto& chat : listChats(folder)) {
    auto messages = readChatMessages(folder, chat.id);
    const ChatMessage* last = lastOf(messages, byPerson);
    if (!last) continue;
    int64_t ts = last->ts;
    editTold(owner, name, chat.id, [&](KeptMarks& marks) { return markUp(marks, person, ts); });
  }
}

}  // namespace torvane
