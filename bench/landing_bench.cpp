// Landing received letters beside the MIME parser reading the same letters alone, the floor of any landing: 1,000
// letters of 20 KB of words with a 200 KB attachment each, one after another, into one place. Each letter is
// made afresh before it is timed, so the memory shown is the landing's own: every 200 letters the resident size
// and the heap in use, which tell what the program holds from what the allocator keeps in reserve. The machine
// may be shared: the two are timed in turns, letter by letter, so that both meet the same load.
#include <fcntl.h>
#include <gmime/gmime.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "accounts/landing.h"
#include "base/text/base64.h"
#include "cloud/tables.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/place_repos.h"
#include "places/repos.h"

using namespace torvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLetters = 1000;
constexpr size_t kWords = 20 * 1024;
constexpr size_t kAttachment = 200 * 1024;
constexpr int kSenders = 10;

static long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  return -1;
}

static double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Letter i: a sender of ten, words that differ from letter to letter, the sender's signature, an attachment of
// random bytes; a reply into the thread comes from its first sender and names the thread.
static std::string letter(int i, const std::string& thread = "") {
  std::mt19937 rng(unsigned(i) + 1);
  int sender = thread.empty() ? i % kSenders : 0;
  static const char* words[] = {"garden", "plan", "beds", "seeds", "water", "north", "fence", "spring", "tomato"};
  std::string text = "Hello,\r\n\r\n";
  while (text.size() < kWords) {
    std::string line;
    while (line.size() < 66) line += std::string(words[rng() % 9]) + " ";
    text += line + std::to_string(i) + "\r\n";
  }
  text += "\r\nBest,\r\nSender " + std::to_string(sender) + "\r\nThe Garden Club\r\n";
  std::string bytes(kAttachment, '\0');
  for (auto& c : bytes) c = char(rng());
  std::string b64 = base64Encode(bytes), lines;
  for (size_t at = 0; at < b64.size(); at += 76) lines += b64.substr(at, 76) + "\r\n";
  return "From: Sender " + std::to_string(sender) + " <sender" + std::to_string(sender) +
         "@example.com>\r\nTo: notes.ann@torvane.test\r\nSubject: letter " + std::to_string(i) +
         "\r\nMessage-ID: <bench-" + std::to_string(i) + "@example.com>\r\n" +
         (thread.empty() ? "" : "In-Reply-To: <" + thread + "@torvane.test>\r\n") +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
         "--part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         text +
         "--part\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"photo-" +
         std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines + "--part--\r\n";
}

// What any landing writes of a letter, written plainly: its chat's folder and the letter's folder in it, then the
// attachment, the message and the chat's record, each to a temporary name and renamed.
static void plainFiles(const std::string& top, int i, size_t attachment, size_t message) {
  std::string chat = top + "/c" + std::to_string(i), folder = chat + "/l";
  mkdir(chat.c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  static const std::string bytes(kAttachment + kWords * 2, 'x');
  auto put = [](const std::string& path, size_t size) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t at = 0; at < size;) {
      ssize_t n = write(fd, bytes.data() + at, std::min(size - at, bytes.size()));
      if (n <= 0) break;
      at += size_t(n);
    }
    close(fd);
    rename(tmp.c_str(), path.c_str());
  };
  put(folder + "/photo.bin", attachment);
  put(chat + "/message.json", message);
  put(chat + "/chat.json", 200);
}

static SesNote note(const std::string& raw, int i) {
  SesNote n;
  n.notificationType = "Received";
  n.mail.messageId = "bench-" + std::to_string(i);
  n.mail.timestamp = "2024-06-03T10:00:00.000Z";
  n.receipt.recipients = {"notes.ann@torvane.test"};
  n.receipt.dmarcVerdict = n.receipt.spamVerdict = n.receipt.virusVerdict = "PASS";
  n.content = base64Encode(raw);
  return n;
}

int main() {
  char tmpl[] = "/tmp/torvane-landing-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string top = tmpl;
  setenv("TORVANE_REPOS_DIR", (top + "/repos").c_str(), 1);
  setenv("TORVANE_SERVICE_DOMAIN", "torvane.test", 1);
  initPaths();
  if (auto err = makeTables()) {
    fprintf(stderr, "landing_bench: %s\n", err->text().c_str());
    return 1;
  }
  fs::create_directories(top + "/repos/.users");
  std::ofstream(top + "/repos/.users/ann") << "token-ann\n";
  if (auto id = startPlace("ann", "notes"); !id) {
    fprintf(stderr, "landing_bench: %s\n", id.error().text().c_str());
    return 1;
  }
  printf("landing %d letters of %zu KB words and a %zu KB attachment (%zu KB each as sent) into one place\n", kLetters,
         kWords / 1024, kAttachment / 1024, letter(0).size() / 1024);

  // The floor and the landing take turns, letter by letter, so that both meet the same machine: the parser reads
  // the letter whole and lets it go, then the same letter lands.
  g_mime_init();
  auto heapKiB = [] {
    struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
  };
  double parse = 0, land = 0, decode = 0, files = 0;
  long first = 0;
  std::string scratch = top + "/plain";
  fs::create_directories(scratch);
  printf("  memory while landing, KiB resident / heap in use:");
  for (int i = 0; i < kLetters; i++) {
    std::string raw = letter(i);
    auto t = Clock::now();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    parse += since(t);
    SesNote n = note(raw, i);
    raw = std::string();
    t = Clock::now();
    landLetter(n);
    land += since(t);
    if ((i + 1) % 200 == 0) {
      long rss = statusKiB("VmRSS:");
      if (!first) first = rss;
      printf(" %ld/%ld", rss, heapKiB());
      fflush(stdout);
    }
  }
  printf("\n");
  size_t landed = listChats(chatsDir("ann", "notes")).size();
  printf("  parse only : %7.1f letters/s  (%.3f ms a letter)\n", kLetters / parse, parse * 1000 / kLetters);
  printf("  landing    : %7.1f letters/s  (%.3f ms a letter), %zu chats\n", kLetters / land, land * 1000 / kLetters,
         landed);
  printf("  landing / parse: %.2fx (target at most 3x)\n", land / parse);
  // The rest of what any landing must do, in a pass of its own so that the turns above stay as they were: decode
  // the note's letter and write its files.
  for (int i = 0; i < kLetters; i++) {
    SesNote n = note(letter(i), i);
    auto t = Clock::now();
    auto decoded = base64Decode(n.content);
    decode += since(t);
    t = Clock::now();
    plainFiles(scratch, i, kAttachment, kWords + 2048);
    files += since(t);
  }
  printf(
      "  beside them: %.3f ms a letter to decode the note's Base64, %.3f to write its files plainly; "
      "parse, decode and files together are %.2fx the parse\n",
      decode * 1000 / kLetters, files * 1000 / kLetters, (parse + decode + files) / parse);
  printf("  memory: %ld KiB resident after 200 letters, %ld KiB at the end, %ld KiB at the peak\n", first,
         statusKiB("VmRSS:"), statusKiB("VmHWM:"));

  // Replies into one thread: a letter should cost the same whether the chat holds ten messages or a thousand.
  std::string thread;
  for (const auto& chat : listChats(chatsDir("ann", "notes")))
    if (chat.author == "sender0@example.com") thread = chat.id;
  double firstFifth = 0, lastFifth = 0;
  printf("  memory while replying, KiB resident / heap in use:");
  for (int i = 0; i < kLetters; i++) {
    SesNote n = note(letter(kLetters + i, thread), kLetters + i);
    auto t = Clock::now();
    landLetter(n);
    (i < kLetters / 5 ? firstFifth : i >= kLetters - kLetters / 5 ? lastFifth : parse) += since(t);
    if ((i + 1) % 200 == 0) {
      printf(" %ld/%ld", statusKiB("VmRSS:"), heapKiB());
      fflush(stdout);
    }
  }
  printf("\n");
  // Measured before the thread is counted: reading every message back would be the bench's memory, not the
  // landing's. The count takes the message files' names alone.
  long rssEnd = statusKiB("VmRSS:"), peak = statusKiB("VmHWM:");
  size_t replies = 0;
  for (const auto& e : fs::directory_iterator(chatsDir("ann", "notes") + "/" + thread))
    if (isMessageName(e.path().filename().string())) replies++;
  printf("  replies into one thread of %zu messages: %.3f ms a letter for the first 200, %.3f for the last 200\n",
         replies, firstFifth * 1000 / (kLetters / 5), lastFifth * 1000 / (kLetters / 5));
  printf("  memory: %ld KiB resident at the end, %ld KiB at the peak\n", rssEnd, peak);
  std::error_code ec;
  fs::remove_all(top, ec);
  return landed == size_t(kLetters) && replies == size_t(kLetters) + 1 ? 0 : 1;
}
