#pragma once
// Letters received for places' mailboxes, landed as chat messages.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/cloud_services.h"
#include "accounts/letters.h"
#include "base/http/headers.h"
#include "base/result.h"
#include "live/chat_store.h"
#include "places/records.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace torvane {

// Lands the letter in every place it was sent to; what cannot land is dropped.
void landLetter(const SesNote& note);

// How deep parts may nest in a letter, and how many parts are read of one; deeper and further parts are ignored.
inline constexpr int kLetterDepth = 32;
inline constexpr int kLetterParts = 1000;

// A received letter as the MIME parser read it.
class MimeLetter {
 public:
  MimeLetter() = default;
  explicit MimeLetter(GMimeMessage* message) : message_(message) {}
  MimeLetter(MimeLetter&& o) noexcept : message_(o.message_) { o.message_ = nullptr; }
  MimeLetter& operator=(MimeLetter&& o) noexcept;
  MimeLetter(const MimeLetter&) = delete;
  MimeLetter& operator=(const MimeLetter&) = delete;
  ~MimeLetter();

  // The letter's own header fields, each value unfolded and trimmed.
  Headers header() const;
  // The top part, which holds the body.
  GMimeObject* body() const;
  // The Subject with its encoded words decoded, trimmed.
  std::string subject() const;
  // The From field as one address, lower-cased; none when it is not exactly one address.
  std::optional<std::string> from() const;

 private:
  GMimeMessage* message_ = nullptr;
};
// Parses the letter's headers and parts; an error when it is no letter or has parts past all reason.
Result<MimeLetter> parseLetter(std::string_view raw);

// The letter's text, as its parts give it: the first text of a multipart, only the first part of a related one;
// every named part is an attachment, collected into files.
std::string readLetter(GMimeObject* part, std::vector<Attachment>& files);
// The text without the quoted history that follows the writer's own words.
std::string ownWords(std::string_view text);
// The text without a trailing run of at least two lines that an earlier message of the sender ends with too;
// never emptied: a text that is only such a run is given back whole.
std::string unsignedText(std::string_view text, const std::vector<ChatMessage>& earlier);

// The chat's outside addresses: e-mail authors, and addresses that people off the place wrote to; lower-cased,
// in order first met, none on the service's mail domain.
std::vector<std::string> outsidersOf(const std::string& owner, const std::string& name,
                                     const std::vector<ChatMessage>& messages);
// The person's messages that came by mail, in the given chats (none: every chat of the place).
std::vector<ChatMessage> lettersFrom(const std::string& owner, const std::string& name, const std::string& person,
                                     const std::vector<std::string>& chats = {});
// The first chat of the folder, in listChats order, whose description passes the test.
std::optional<std::string> chatWhere(const std::string& chatsFolder, const std::function<bool(const ChatMeta&)>& test);
// The place's disk store, with the chat rules, for the service's own writes: no person, location or role.
ChatStore placeDisk(const std::string& owner, const std::string& name);
// The link of a point's at: "" for none, an address as it is, else the place's page on the service domain.
std::string pointedAt(const std::string& owner, const std::string& name, const std::string& at);
// A file of the place (in an account space, "place/rest" reads in that place), read as its owner, but only when the
// reader (a message's author; an agent's message is its account's) may read that path there, by role and by the
// path's dot rule; none otherwise, and none for an address, a path that is no file, or a file over 10 MiB.
std::optional<std::string> placeFile(const std::string& owner, const std::string& name, const std::string& path,
                                     const std::string& reader);

}  // namespace torvane
