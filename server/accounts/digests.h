#pragma once
// Chat digests: the letters that tell people what was said while they were away.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accounts/letters.h"
#include "accounts/paced.h"
#include "accounts/readers.h"
#include "live/limiter.h"
#include "places/records.h"
#include "places/repos.h"

namespace torvane {

// Letters that were being sent when the process stopped are marked unsent again.
void resumeLetters();
// Sends every letter that is due at the given time, each on a task of its own.
void sendDueLetters(std::chrono::system_clock::time_point now);
// Every chat of the place counts as seen by these people, so older messages send them no letter.
void sawAll(const PlaceLoc& at, const std::vector<std::string>& people);
// The caller read the chat in the app: it is told and seen up to its last update. Nothing for an anonymous caller
// or a chat without its description; only the cloud keeps these marks, so only it calls this.
void toldChat(const PlaceLoc& at, const std::string& caller, const std::string& chat);
// What the person was shown of the place's chats counts as told, so no digest repeats it.
void toldAll(const std::string& owner, const std::string& name, const std::string& person);

// How long a digest waits, and how much it tells.
constexpr int64_t kDigestDueMs = 20'000;            // a message this old may be mailed
constexpr int64_t kDigestLookMs = 24LL * 3600'000;  // a chat changed longer ago is not looked at
constexpr size_t kDigestMessages = 10;              // the last untold messages in one letter
constexpr size_t kDigestAttachBytes = 20ULL << 20;  // attachments of one letter, all together

// What to tell who of the heard messages: only what came after their own last message, newer than told, counting
// for them and with words; the last 10 of those.
std::vector<ChatMessage> untold(const std::vector<ChatMessage>& heard, const std::string& who, int64_t told,
                                const std::function<bool(const ChatMessage&)>& counts);

// First letters to new outsiders caused by one author: 50 a day.
Limiter& outsiderLetters();

// The Message-Ids of the letters who sent into the chat, in chat order, from the messages at hand.
std::vector<std::string> lettersIn(const std::vector<ChatMessage>& messages, const std::string& who);

// The due pick of one chat, with the kept lock held: the readers due at nowMs, their hears cut to what the letter
// tells and their told marks moved to upTo; their sending entries written.
std::vector<Reader> pickDue(const std::string& owner, const std::string& name, const std::string& chat,
                            const std::vector<ChatMessage>& messages, std::vector<Reader> readers, int64_t nowMs);

// After a letter's last try: a failed one gives its messages back unless the mark moved since; either way its
// sending entry goes.
void letterDone(const std::string& owner, const std::string& name, const std::string& chat, const Reader& reader,
                bool sent);

// What a digest tells in its body.
struct DigestBody {
  std::string text, html;
  std::vector<Attachment> files;
};
// How a pointed file is read for a letter: its bytes when the message's author may read it and it is small enough.
using PointedRead = std::function<std::optional<std::string>(const std::string& owner, const std::string& name,
                                                             const std::string& at, const std::string& author)>;
// The text, page and attachments of one digest.
DigestBody letterOfChat(const std::string& owner, const std::string& name, const std::string& chat,
                        const std::vector<ChatMessage>& messages, bool member, bool editor,
                        const PointedRead& read = nullptr);

// One digest as it is handed to the mail sender.
struct DigestMail {
  std::string fromName, from, to, subject;
  Letter letter;
};
// The letter to one due reader: its text, page and files, the address it goes to, and for an outsider who wrote
// in, the thread of their letters and a subject that answers them.
DigestMail digestMail(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
                      const ChatMeta& chat, const std::string& subject, const std::string& from, const Reader& r);

// How a pass runs its letters: tests and benchmarks hand in their own.
struct DigestRun {
  Pacing pacing;
  std::function<void(std::function<void()>)> start;  // starts a letter's task; go by default
};
// The readers of a chat by mail.
using ChatReaders = std::function<std::vector<Reader>(const std::string& owner, const std::string& name,
                                                      const std::vector<ChatMessage>& messages)>;

// The letters of one chat: the due pick, then one task per due letter.
void sendChatLetters(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
                     const ChatMeta& chat, int64_t nowMs, const std::vector<Reader>& readers,
                     const DigestRun& run = {});
// One digest pass over every place's chats changed at least 20 s and less than a day before nowMs.
void digestPass(int64_t nowMs, const ChatReaders& readers, const DigestRun& run = {});

}  // namespace torvane
