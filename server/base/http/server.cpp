#include "base/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/http/hangup.h"
#include "base/http/sniff.h"
#include "base/http/tls.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/task/task.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace torvane {
namespace {

// Answers up to this size that the handler never flushed get a Content-Length;
// larger or flushed ones are sent chunked as they come.
constexpr size_t kBuffer = 4096;
constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kDrainLimit = 256 * 1024;
// Files up to this size are read and sent with their header in one call; larger ones go by sendfile. The buffer
// stays with the connection, so it is kept small.
constexpr size_t kSmallFile = 16 * 1024;
constexpr int64_t kSendfileStep = 1 << 30;

// An answer given before its request's body was read: our side ends first and what is still coming is read away
// for a moment, so the close is not a reset that could overtake the answer before the client reads it.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char b[16384];
  for (size_t read = 0; read < 16 * 1024 * 1024;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    ssize_t got = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (got <= 0) break;
    read += size_t(got);
  }
}

bool hasLineBreak(std::string_view s) {
  return memchr(s.data(), '\r', s.size()) != nullptr || memchr(s.data(), '\n', s.size()) != nullptr;
}

bool sendAll(int fd, const char* p, size_t n, int more = 0);
// Through the connection's TLS session when it has one.
bool sendAll(int fd, TlsConn* tls, const char* p, size_t n, int more = 0) {
  return tls ? tls->write(p, n) : sendAll(fd, p, n, more);
}
bool sendAll(int fd, const char* p, size_t n, int more) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | more);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The Date header's text, made once a second on each connection's thread: no lock is
// shared between answers.
const std::string& httpDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last || text.empty()) {
    tm g{};
    gmtime_r(&now, &g);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    text = buf;
    last = now;
  }
  return text;
}

// The connection's socket as Beast reads a body from it, each wait limited by the longest gap between two bytes.
// A wait that runs out fails with timed_out. Writes never wait on this. The wait is the read itself, blocking
// under the socket's receive timeout, which is set again only when the one set would wait too long.
class TimedSocket {
 public:
  explicit TimedSocket(int fd) : fd_(fd) {}
  void gaps(std::chrono::milliseconds gap) { gap_ = gap; }
  void through(TlsConn* tls) { tls_ = tls; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::optional<Clock::time_point> limit;
      if (gap_) limit = Clock::now() + *gap_;
      for (;;) {
        int64_t left = 0;
        if (limit) {
          left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
          if (left <= 0) {
            ec = asio::error::timed_out;
            return 0;
          }
        }
        int flags = 0;
        if (!arm(left)) {
          // No timeout could be set: the wait is a poll, and the read must not block.
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, left ? int(std::min<int64_t>(left, INT_MAX)) : -1) == 0) continue;
          flags = MSG_DONTWAIT;
        }
        ssize_t n = tls_ ? tls_->read(static_cast<char*>(b.data()), b.size(), flags == 0)
                         : ::recv(fd_, b.data(), b.size(), flags);
        if (n > 0) return size_t(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the limit says whether it ran out
        ec.assign(errno, beast::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // The receive timeout, in milliseconds (0: none); kept when the one set is no longer.
  bool arm(int64_t ms) {
    if (armed_ >= 0 && (ms == 0 ? armed_ == 0 : armed_ != 0 && armed_ <= ms)) return true;
    timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    armed_ = ms;
    return true;
  }

  int fd_;
  TlsConn* tls_ = nullptr;
  int64_t armed_ = -1;  // unknown until set
  std::optional<std::chrono::milliseconds> gap_;
};

bool bodyAllowedFor(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

// Beast's own header container keeps field offsets in 16 bits; this parser keeps
// the fields itself so that a single line may use the whole header limit, and
// hands body bytes straight into the reader's buffer.
class Parser : public bhttp::basic_parser<true> {
 public:
  // The fields go into the connection's one set, emptied, whose storage the requests before it left.
  explicit Parser(Headers& into) : headers(into) { headers.clear(); }
  std::string method, target;
  int version = 11;
  Headers& headers;
  // Where the body goes; need_buffer stops the parse when it is full.
  char* out = nullptr;
  size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t take(beast::string_view body, beast::error_code& ec) {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    memcpy(out, body.data(), n);
    out += n;
    room -= n;
    return n;
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
};

// What one connection shares with the hang-up watcher: the socket is watched for the
// whole connection (one registration, not one per request), and a hang-up cancels
// the Context of the request whose body has been read, if any.
struct ConnFlags {
  std::atomic<bool> gone{false};
  std::mutex mu;
  std::optional<Context> current;  // guarded by mu

  void hungUp() {
    gone = true;
    std::lock_guard<std::mutex> lock(mu);
    if (current) current->cancel();
  }
  void watch(const Context& ctx) {
    std::lock_guard<std::mutex> lock(mu);
    current = ctx;
    if (gone) ctx.cancel();
  }
  void unwatch() {
    std::lock_guard<std::mutex> lock(mu);
    current.reset();
  }
};

// What a connection's answers reuse from one to the next, so that a small answer allocates nothing of its own.
struct AnswerBuffers {
  Headers header;
  std::string body, pending;
  std::vector<char> file;  // a small file's bytes, read to go out with its header
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, TlsConn* tls, bool head, bool http10, bool keepAlive, Context ctx, AnswerBuffers& bufs)
      : fd_(fd),
        tls_(tls),
        head_(head),
        http10_(http10),
        keepAlive_(keepAlive),
        ctx_(std::move(ctx)),
        hdr_(bufs.header),
        buf_(bufs.body),
        pending_(bufs.pending),
        file_(bufs.file) {
    hdr_.clear();
    buf_.clear();
    pending_.clear();
  }

  Headers& header() override { return hdr_; }

  void writeHeader(int code) override {
    if (code_ != 0) {
      logf("http: superfluous writeHeader call with %d", code);
      return;
    }
    if (code < 100 || code > 999) {
      logf("http: invalid status code %d", code);
      code = 500;
    }
    code_ = code;
  }

  Err write(std::string_view bytes) override {
    if (broken_) return Error("http: connection has been closed");
    if (code_ == 0) writeHeader(200);
    if (!bodyAllowedFor(code_)) return Error("http: request method or response status code does not allow body");
    if (bytes.empty()) return std::nullopt;
    if (headerSent_ && declared_ >= 0 && sent_ + int64_t(buf_.size() + bytes.size()) > declared_)
      return Error("http: wrote more than the declared Content-Length");
    buf_.append(bytes);
    if (buf_.size() >= kBuffer) {
      if (!headerSent_) startHeader(false);
      return sendBuffered();
    }
    return std::nullopt;
  }

  Err flush() override {
    if (broken_) return Error("http: connection has been closed");
    if (code_ == 0) writeHeader(200);
    if (!headerSent_) startHeader(false);
    return sendBuffered();
  }

  // A file whose length the answer declared goes from the file to the socket: a small one read and sent in one
  // call with the header, a larger one by the kernel's sendfile after it. Anything else is written as bytes.
  Err sendFile(int fd, int64_t offset, int64_t length) override {
    if (broken_) return Error("http: connection has been closed");
    if (code_ == 0) writeHeader(200);
    if (!bodyAllowedFor(code_)) return Error("http: request method or response status code does not allow body");
    if (length <= 0) return std::nullopt;
    if (!headerSent_ && !hdr_.has("Content-Type")) return ResponseWriter::sendFile(fd, offset, length);
    if (!headerSent_) startHeader(false);
    if (chunked_ || declared_ < 0 || sent_ + int64_t(buf_.size()) + length > declared_)
      return ResponseWriter::sendFile(fd, offset, length);
    if (head_) return std::nullopt;
    if (!buf_.empty()) {
      pending_.append(buf_);
      sent_ += int64_t(buf_.size());
      buf_.clear();
    }
    if (length <= int64_t(kSmallFile)) {
      file_.resize(size_t(length));
      size_t have = 0;
      while (have < size_t(length)) {
        ssize_t got = ::pread(fd, file_.data() + have, size_t(length) - have, off_t(offset + int64_t(have)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += size_t(got);
      }
      // Over TLS the header and the file go in one record.
      if (tls_) pending_.append(file_.data(), have);
      bool ok = tls_ ? tls_->write(pending_.data(), pending_.size())
                     : sendTwo(pending_, std::string_view(file_.data(), have));
      pending_.clear();
      if (!ok) {
        markBroken();
        return Error("http: connection has been closed");
      }
      sent_ += int64_t(have);
      if (have < size_t(length)) return Error("read: the file ended early");
      return std::nullopt;
    }
    if (tls_) return sendThroughTls(fd, offset, length);
    if (!pending_.empty()) {
      bool ok = sendAll(fd_, pending_.data(), pending_.size(), MSG_MORE);
      pending_.clear();
      if (!ok) {
        markBroken();
        return Error("http: connection has been closed");
      }
    }
    off_t at = off_t(offset);
    while (length > 0) {
      ssize_t k = ::sendfile(fd_, fd, &at, size_t(std::min<int64_t>(length, kSendfileStep)));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EINVAL || errno == ENOSYS) && at == off_t(offset)) {
        // A file the kernel cannot send from: read and written instead.
        return ResponseWriter::sendFile(fd, offset, length);
      }
      if (k < 0) {
        markBroken();
        return Error("http: connection has been closed");
      }
      if (k == 0) return Error("read: the file ended early");
      sent_ += k;
      length -= k;
    }
    return std::nullopt;
  }

  void closeAfterAnswer() override { closeAfter_ = true; }
  int status() const override { return code_; }

  bool headerSent() const { return headerSent_; }
  bool broken() const { return broken_; }
  bool closing() const { return closeAfter_ || !keepAlive_; }

  // Sends the 100 Continue interim answer once, before the first body read.
  void sendContinue() {
    if (continued_ || headerSent_ || broken_) return;
    continued_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!sendAll(fd_, tls_, kContinue, sizeof kContinue - 1)) markBroken();
  }

  // Ends the answer: the header with a length when nothing was sent yet, the rest
  // of the body, and the last chunk.
  void finish() {
    if (broken_) return;
    if (code_ == 0) writeHeader(200);
    if (!headerSent_) startHeader(true);
    sendBuffered();
    if (chunked_ && !broken_) {
      pending_ += "0\r\n\r\n";
      sendPending();
    }
    if (declared_ >= 0 && sent_ < declared_ && !head_ && bodyAllowedFor(code_)) closeAfter_ = true;
  }

  // Drops whatever a failed handler began, so that a 500 can take its place.
  void reset() {
    hdr_.clear();
    buf_.clear();
    code_ = 0;
  }

 private:
  void markBroken() {
    broken_ = true;
    ctx_.cancel();
  }

  void startHeader(bool final) {
    headerSent_ = true;
    bool allowed = bodyAllowedFor(code_);
    // One look over the fields for those the header's end depends on: a field known absent is added at the end,
    // as setting it would, without searching for it again.
    bool hasTE = false, hasType = false, hasConnection = false, hasDate = false;
    const std::string* length = nullptr;
    for (const auto& [k, v] : hdr_) {
      switch (k.size()) {
        case 4: hasDate = hasDate || equalFold(k, "Date"); break;
        case 10: hasConnection = hasConnection || equalFold(k, "Connection"); break;
        case 12: hasType = hasType || equalFold(k, "Content-Type"); break;
        case 14:
          if (!length && equalFold(k, "Content-Length")) length = &v;
          break;
        case 17: hasTE = hasTE || equalFold(k, "Transfer-Encoding"); break;
        default: break;
      }
    }
    bool hasLength = length != nullptr;
    if (length && !length->empty()) {
      const std::string& cl = *length;
      char* end = nullptr;
      long long v = strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        hdr_.del("Content-Length");
        hasLength = false;
      }
    }
    if (allowed && !hasTE && !hasType && !buf_.empty())
      hdr_.add("Content-Type", sniffContentType(std::string_view(buf_).substr(0, 512)));
    if (final) {
      if (allowed && declared_ < 0 && !hasTE && (!head_ || !buf_.empty())) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, buf_.size()).ptr;
        std::string_view n(digits, size_t(end - digits));
        if (hasLength) hdr_.set("Content-Length", n);
        else hdr_.add("Content-Length", n);
        declared_ = int64_t(buf_.size());
      }
    } else if (allowed && declared_ < 0 && !hasTE && !head_) {
      if (http10_) closeAfter_ = true;  // no chunks in 1.0: the end of the body is the close
      else {
        chunked_ = true;
        hdr_.add("Transfer-Encoding", "chunked");
      }
    }
    const char* connection = closing() ? "close" : http10_ ? "keep-alive" : nullptr;
    if (connection && hasConnection) hdr_.set("Connection", connection);
    else if (connection) hdr_.add("Connection", connection);
    if (!hasDate) hdr_.add("Date", std::string_view(httpDate()));

    char status[] = "HTTP/1.1 000 ";  // every code is of three digits (writeHeader sees to it)
    status[9] = char('0' + code_ / 100);
    status[10] = char('0' + code_ / 10 % 10);
    status[11] = char('0' + code_ % 10);
    // Sized once and copied into, rather than grown piece by piece.
    std::string_view reason = statusText(code_);
    size_t at = pending_.size();
    size_t need = at + sizeof status - 1 + reason.size() + 4;
    for (const auto& [k, v] : hdr_) need += k.size() + v.size() + 4;
    pending_.resize(need);
    char* o = pending_.data() + at;
    auto put = [&o](std::string_view t) {
      memcpy(o, t.data(), t.size());
      o += t.size();
    };
    put(std::string_view(status, sizeof status - 1));
    put(reason);
    put("\r\n");
    for (const auto& [k, v] : hdr_) {
      if (hasLineBreak(k) || hasLineBreak(v)) continue;
      put(k);
      put(": ");
      put(v);
      put("\r\n");
    }
    put("\r\n");
    pending_.resize(size_t(o - pending_.data()));
  }

  Err sendBuffered() {
    if (!buf_.empty()) {
      if (head_ || !bodyAllowedFor(code_)) {
        buf_.clear();
      } else if (chunked_) {
        char size[24];
        snprintf(size, sizeof size, "%zx\r\n", buf_.size());
        pending_ += size;
        pending_ += buf_;
        pending_ += "\r\n";
        sent_ += int64_t(buf_.size());
      } else {
        size_t n = buf_.size();
        if (declared_ >= 0 && sent_ + int64_t(n) > declared_) n = size_t(declared_ - sent_);
        pending_.append(buf_, 0, n);
        sent_ += int64_t(n);
      }
      buf_.clear();
    }
    return sendPending();
  }

  Err sendPending() {
    if (pending_.empty()) return std::nullopt;
    bool ok = sendAll(fd_, tls_, pending_.data(), pending_.size(), 0);
    pending_.clear();
    if (!ok) {
      markBroken();
      return Error("http: connection has been closed");
    }
    return std::nullopt;
  }

  // A file over TLS: its bytes go through the session, after what waits to be sent, in large writes.
  Err sendThroughTls(int fd, int64_t offset, int64_t length) {
    constexpr size_t kStep = 64 * 1024;
    while (length > 0) {
      size_t at = pending_.size(), want = size_t(std::min<int64_t>(length, int64_t(kStep)));
      pending_.resize(at + want);
      ssize_t got = ::pread(fd, pending_.data() + at, want, off_t(offset));
      if (got < 0 && errno == EINTR) {
        pending_.resize(at);
        continue;
      }
      pending_.resize(at + size_t(std::max<ssize_t>(got, 0)));
      if (auto err = sendPending()) return err;
      if (got <= 0) return Error("read: the file ended early");
      sent_ += got;
      offset += got;
      length -= got;
    }
    return std::nullopt;
  }

  // Both texts in one call; what the kernel leaves of them goes in the next.
  bool sendTwo(std::string_view a, std::string_view b) {
    iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    iovec* at = v;
    size_t left = 2;
    while (left > 0) {
      msghdr m{};
      m.msg_iov = at;
      m.msg_iovlen = left;
      ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return false;
      size_t n = size_t(k);
      while (left > 0 && n >= at->iov_len) {
        n -= at->iov_len;
        at++;
        left--;
      }
      if (left > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + n;
        at->iov_len -= n;
      }
    }
    return true;
  }

  int fd_;
  TlsConn* tls_;
  bool head_, http10_, keepAlive_;
  Context ctx_;
  Headers& hdr_;
  int code_ = 0;
  bool headerSent_ = false, chunked_ = false, closeAfter_ = false, broken_ = false, continued_ = false;
  int64_t declared_ = -1, sent_ = 0;
  std::string &buf_, &pending_;
  std::vector<char>& file_;
};

class ConnBody : public BodyReader {
 public:
  // Once the body has been read, a hang-up cancels the request's context (flags->watch).
  ConnBody(TimedSocket& sock, beast::flat_buffer& buf, Parser& parser, ConnWriter& w, bool expectContinue,
           ConnFlags* flags, const Context& ctx)
      : sock_(sock), buf_(buf), parser_(parser), w_(w), expect_(expectContinue), flags_(flags), ctx_(ctx) {
    if (parser_.is_done()) ended();
  }

  Result<size_t> read(char* out, size_t n) override {
    if (failed_) return Error(failed_text_);
    if (parser_.is_done() || n == 0) return size_t(0);
    if (expect_) {
      w_.sendContinue();
      expect_ = false;
    }
    for (;;) {
      parser_.out = out;
      parser_.room = n;
      beast::error_code ec;
      bhttp::read_some(sock_, buf_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_.room;
      parser_.out = nullptr;
      parser_.room = 0;
      if (ec) {
        failed_ = true;
        w_.closeAfterAnswer();  // what is left of the body can no longer be told from a next request
        failed_text_ = ec == bhttp::error::partial_message || ec == asio::error::eof ? "unexpected EOF" : ec.message();
        return Error(failed_text_);
      }
      if (parser_.is_done()) ended();
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }

 private:
  void ended() {
    if (flags_) {
      ConnFlags* flags = flags_;
      flags_ = nullptr;
      flags->watch(ctx_);
    }
  }
  TimedSocket& sock_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  ConnWriter& w_;
  bool expect_;
  ConnFlags* flags_;
  const Context& ctx_;
  bool failed_ = false;
  std::string failed_text_;
};

void answerPlain(int fd, TlsConn* tls, int code, const char* words) {
  std::string body = std::string(words) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + statusText(code) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, tls, out.data(), out.size());
}

// The bytes a Host may hold: those of a host name, an IP literal with its zone, and a port. The custom-domain
// lookup and the sites' visit counts take the Host as given, so anything else stops here.
// By table: it is asked of every request.
bool validHost(std::string_view host) {
  struct Table {
    bool allowed[256];
    constexpr Table() : allowed() {
      for (int c = 0; c < 256; c++)
        allowed[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) allowed[static_cast<unsigned char>(c)] = true;
    }
  };
  static constexpr Table table;
  for (char c : host)
    if (!table.allowed[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool splitTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.substr(0, 7) == "http://" || rest.substr(0, 8) == "https://") {
    rest.remove_prefix(rest.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!rest.empty() && rest[0] == '?') {
      r.rawQuery = std::string(rest.substr(1));
      rest = "/";
    }
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  if (p.empty() || (p[0] != '/' && p != "*")) return false;
  auto decoded = unescapePath(p);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  if (p.find('%') != std::string_view::npos) r.rawPath = std::string(p);
  return true;
}

// A lane of the pool: its epoll set, its threads, and the connections a wait gave it still to be served.
struct Conn;
struct Lane {
  size_t index = 0;
  int ep = -1;
  std::atomic<int> threads{0}, free{0};  // free: not serving a connection
  std::atomic<int64_t> busySince{0};     // when free last fell to none
  std::atomic<int64_t> conns{0};
  std::mutex mu;
  std::deque<std::shared_ptr<Conn>> ready;  // guarded by mu
};

// A connection between its requests: waiting in its lane's epoll set, or owned by the one thread serving it. Its
// state word holds who has it (waiting, owned, closed), whether readiness came while it was owned, and a count
// of its waits, so that the deadline scan cannot take a wait that already ended for one that began since.
struct Conn {
  static constexpr uint64_t kWaiting = 0, kOwned = 1, kClosed = 2, kWho = 3, kReady = 4, kStep = 8;

  Conn(uint64_t id, int fd, std::string remote, Clock::time_point accepted)
      : id(id), fd(fd), remote(std::move(remote)), accepted(accepted), timed(fd) {}
  const uint64_t id;
  const int fd;
  const std::string remote;
  const Clock::time_point accepted;
  std::atomic<uint64_t> state{kOwned};
  std::atomic<int64_t> until{0};  // the wait's deadline, steady nanoseconds, read by the scan
  Lane* lane = nullptr;

  // The owner's alone.
  TimedSocket timed;
  beast::flat_buffer buf;
  AnswerBuffers answers;
  Headers fields;  // each request's, handed back when it is done
  std::optional<Parser> parser;
  Clock::time_point deadline;  // for the headers being read, or for the first byte of the next request
  bool first = true, idle = false, unread = false;
  std::shared_ptr<ConnFlags> flags = std::make_shared<ConnFlags>();
  uint64_t watch = 0;
  // On a port that speaks TLS and plain HTTP: the first byte is still to tell which (sniffing), then the TLS
  // session, whose handshake is done before any request is read.
  bool sniffing = false, opened = false;
  std::unique_ptr<TlsConn> tls;
};

int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One request whose headers the parser holds, served on this thread; false when the connection ends after it.
bool serveOne(Conn& c, const Handler& handler, const Deadlines& limits) {
  int fd = c.fd;
  Parser& parser = *c.parser;
  Request r;
  r.method = parser.method;
  r.versionMajor = parser.version / 10;
  r.versionMinor = parser.version % 10;
  r.header = std::move(parser.headers);
  const std::string* host = nullptr;
  int hosts = 0;
  for (const auto& [k, v] : r.header)
    if (equalFold(k, "Host") && hosts++ == 0) host = &v;
  if (host) r.host = *host;
  if (!splitTarget(parser.target, r)) {
    answerPlain(fd, c.tls.get(), 400, "400 Bad Request");
    return false;
  }
  if (parser.version >= 11 && !host) {
    answerPlain(fd, c.tls.get(), 400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (hosts > 1) {
    answerPlain(fd, c.tls.get(), 400, "400 Bad Request: too many Host headers");
    return false;
  }
  if (!validHost(host ? std::string_view(*host) : std::string_view())) {
    answerPlain(fd, c.tls.get(), 400, "400 Bad Request: malformed Host header");
    return false;
  }
  r.remoteAddr = c.remote;
  r.tls = c.tls != nullptr;
  auto length = parser.content_length();
  r.contentLength = parser.chunked() ? -1 : (length ? int64_t(*length) : 0);
  bool keepAlive = parser.keep_alive();
  r.ctx = Context::withCancel(Context::background());

  ConnWriter w(fd, c.tls.get(), r.method == "HEAD", parser.version < 11, keepAlive, r.ctx, c.answers);
  const std::string* expects = r.header.find("Expect");
  bool expect = expects && equalFold(*expects, "100-continue") && parser.version >= 11;
  c.timed.gaps(limits.body);
  // The body reader lives in the request's frame, as the writer it answers through does: the request holds it
  // without owning it, so no block is allocated for it.
  ConnBody reader(c.timed, c.buf, parser, w, expect, c.flags.get(), r.ctx);
  ConnBody* body = &reader;
  r.body = std::shared_ptr<BodyReader>(std::shared_ptr<BodyReader>(), &reader);

  bool failed = false;
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    logf("http: panic serving %s: %s", c.remote.c_str(), e.what());
    failed = true;
  } catch (...) {
    logf("http: panic serving %s", c.remote.c_str());
    failed = true;
  }
  if (failed && !w.headerSent()) {
    w.reset();
    httpError(w, "server error", 500);
  }
  if (failed) w.closeAfterAnswer();
  w.finish();
  c.flags->unwatch();
  r.ctx.cancel();
  if (w.broken() || c.flags->gone || body->failed()) return false;
  if (w.closing()) {
    c.unread = !body->done();
    return false;
  }
  // What the handler left of the body is read away so the next request can follow.
  if (!body->done()) {
    char scratch[16384];
    size_t drained = 0;
    while (!body->done() && drained < kDrainLimit) {
      auto got = body->read(scratch, sizeof scratch);
      if (!got) break;
      drained += *got;
    }
    if (!body->done()) {
      c.unread = true;
      return false;
    }
  }
  c.fields = std::move(r.header);
  return true;
}

// The threads that serve connections. Connections are dealt among lanes, one for each processor, each lane an
// epoll set, edge triggered, in which its connections wait for their next request, new or kept alive. A
// lane's thread takes every ready connection one wait gives and serves them in turn on that thread, their
// handlers blocking as they like, giving each back when its next request has not come yet; so one
// wake serves as many answers as were ready, as with a server of one process per processor. A handler that runs
// long would hold up the rest of its lane: the ticker sees a lane whose threads have all been busy for a few
// milliseconds and starts another for it, which takes what is ready; a thread that finds another of its lane
// free to wait ends. The ticker also ends waiting connections whose deadline has passed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr uint64_t kStop = 1, kFirstId = 16;
  static constexpr int kBatch = 16;
  static constexpr std::chrono::milliseconds kStall{5};  // a lane busy this long gets another thread
  static constexpr std::chrono::milliseconds kIdle{5000};

  Pool(std::shared_ptr<Handler> handler, Deadlines limits, std::shared_ptr<const TlsServer> tls)
      : handler_(std::move(handler)),
        limits_(limits),
        tls_(std::move(tls)),
        lanes_(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16)) {
    for (size_t i = 0; i < lanes_.size(); i++) lanes_[i].index = i;
  }
  ~Pool() {
    for (Lane& l : lanes_)
      if (l.ep >= 0) ::close(l.ep);
    if (stop_ >= 0) ::close(stop_);
  }

  Err open() {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return Error(std::string("http: eventfd: ") + strerror(errno));
    for (Lane& l : lanes_) {
      l.ep = epoll_create1(EPOLL_CLOEXEC);
      epoll_event stop{};
      stop.events = EPOLLIN;
      stop.data.u64 = kStop;
      if (l.ep < 0 || epoll_ctl(l.ep, EPOLL_CTL_ADD, stop_, &stop) != 0)
        return Error(std::string("http: epoll: ") + strerror(errno));
    }
    // A tenth of the shortest wait cut by the scan, between 10 ms and a second.
    scanEvery_ = std::clamp<std::chrono::milliseconds>(std::min(limits_.header, limits_.idle) / 10,
                                                       std::chrono::milliseconds(10), std::chrono::seconds(1));
    return std::nullopt;
  }

  // A connection just accepted: it waits in its lane for its first request. False when no thread could be
  // started to serve it.
  bool add(int fd, std::string remote, Clock::time_point accepted) {
    uint64_t id = nextId_++;
    Lane& lane = deal(id);
    lane.conns++;
    if (lane.threads.load() == 0 && !spawn(lane) && lane.threads.load() == 0) {
      lane.conns--;
      return false;
    }
    conns_++;  // before the ticker is looked for: see tick()
    if (!ticking_.exchange(true)) {
      try {
        spawnDetached([self = shared_from_this()] { self->tick(); }, 256 * 1024);
      } catch (const std::exception&) {
        ticking_ = false;
      }
    }
    auto c = std::make_shared<Conn>(id, fd, std::move(remote), accepted);
    c->lane = &lane;
    c->watch = watchHangup(fd, [flags = c->flags] { flags->hungUp(); });
    c->deadline = accepted + limits_.header;
    if (tls_) {
      c->sniffing = true;
      c->deadline = accepted + std::min(limits_.header, limits_.firstByte);
    }
    {
      Shard& s = shard(lane);
      std::lock_guard<std::mutex> lock(s.mu);
      s.conns.emplace(c->id, c);
    }
    // Said to wait before it joins the set, so that its first readiness is taken; the scan leaves it until its
    // deadline is set, unless its first owner has set one of its own by then.
    c->until = INT64_MAX;
    c->state = Conn::kWaiting;
    int64_t first = nanos(c->deadline);  // its owner may change the deadline once it is in the set
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = c->id;
    if (epoll_ctl(lane.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      logf("http: epoll_ctl: %m");
      c->state = Conn::kOwned;  // nothing else can reach it
      end(*c);
      return true;
    }
    int64_t unset = INT64_MAX;
    c->until.compare_exchange_strong(unset, first);
    return true;
  }

  // The server is closed: the threads end once its last connection has.
  void stop() {
    closed_ = true;
    if (conns_.load() == 0) signalStop();
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  };
  // A lane's connections are its shard's alone, so lanes do not share the lock of their lookups.
  Shard& shard(const Lane& lane) { return shards_[lane.index]; }

  // New connections are dealt round the lanes of a group, a quarter of them, kBatch to each, before the next group
  // takes over. Those a client opens together share a few lanes, so the requests it sends together are served by
  // a few wakes that take several each (waking a thread costs more than answering a small request), while a few
  // busy connections are still served side by side; a lane whose threads all stay busy gets another (tick()).
  Lane& deal(uint64_t id) {
    size_t n = lanes_.size(), group = std::max<size_t>(1, (n + 3) / 4);
    uint64_t seq = id - kFirstId;
    return lanes_[(seq / (group * kBatch) * group + seq % group) % n];
  }

  bool finished() const { return closed_ && conns_.load() == 0; }

  void signalStop() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
    }
    std::lock_guard<std::mutex> lock(tickMu_);
    tickWake_.notify_all();
  }

  bool spawn(Lane& lane) {
    rlimit rl{};
    size_t most = 32768;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      most = std::clamp<size_t>(size_t(rl.rlim_cur) + 16, 64, 32768);  // one connection each at most
    if (size_t(threads_.fetch_add(1)) >= most) {
      threads_--;
      return false;
    }
    lane.threads++;
    lane.free++;  // counted from before it starts, so that the ticker starts one, not one each tick
    try {
      spawnDetached([self = shared_from_this(), &lane] { self->run(lane); });
    } catch (const std::exception&) {
      threads_--;
      lane.threads--;
      lane.free--;
      noteStartFailed();
      return false;
    }
    return true;
  }

  static void noteStartFailed() {
    static std::atomic<int64_t> last{0};
    int64_t now = nanos(Clock::now());
    if (now - last.exchange(now) > int64_t(10e9)) logf("http: no thread could be started to serve connections");
  }

  void leave(Lane& lane) {
    lane.free--;
    lane.threads--;
    threads_--;
  }

  // A thread that is not needed ends, unless it is the last of a lane that still has connections. The last one
  // says it is gone before it looks, and a connection added says it is there before it looks: one of the two
  // sees the other.
  bool tryLeave(Lane& lane, bool last) {
    int t = lane.threads.load();
    while (t > 1)
      if (lane.threads.compare_exchange_weak(t, t - 1)) break;
    if (t > 1 || (last && t == 1 && lane.threads.compare_exchange_strong(t, 0) && keptGone(lane))) {
      lane.free--;
      threads_--;
      return true;
    }
    return false;
  }
  static bool keptGone(Lane& lane) {
    if (lane.conns.load() == 0) return true;
    lane.threads++;
    return false;
  }

  void run(Lane& lane) {
    epoll_event evs[kBatch];
    auto served = Clock::now();
    std::shared_ptr<Conn> next;  // the first a wait gave, served at once; the rest wait in the lane
    for (;;) {
      std::shared_ptr<Conn> c = std::move(next);
      if (!c) {
        std::lock_guard<std::mutex> lock(lane.mu);
        if (!lane.ready.empty()) {
          c = std::move(lane.ready.front());
          lane.ready.pop_front();
        }
      }
      if (c) {
        if (lane.free.fetch_sub(1) == 1) lane.busySince = nanos(Clock::now());
        drive(*c);
        c.reset();
        served = Clock::now();
        // Another of the lane free to wait: this one is not needed.
        if (lane.free.fetch_add(1) >= 1) {
          std::lock_guard<std::mutex> lock(lane.mu);
          if (lane.ready.empty() && tryLeave(lane, false)) return;
        }
        continue;
      }
      int n = epoll_wait(lane.ep, evs, kBatch, int(kIdle.count()));
      if (n < 0 && errno != EINTR) logf("http: epoll_wait: %m");
      if (n == 0 && Clock::now() - served >= kIdle && tryLeave(lane, true)) return;
      std::shared_ptr<Conn> taken[kBatch];
      int took = 0;
      for (int i = 0; i < n; i++) {
        if (evs[i].data.u64 == kStop) {
          if (finished()) return leave(lane);
          uint64_t count;
          if (::read(stop_, &count, sizeof count) < 0) {
          }
          continue;
        }
        std::shared_ptr<Conn> got = find(lane, evs[i].data.u64);
        if (got && take(*got)) taken[took++] = std::move(got);
      }
      if (took == 0) continue;
      next = std::move(taken[0]);
      if (took == 1) continue;
      std::lock_guard<std::mutex> lock(lane.mu);
      for (int i = 1; i < took; i++) lane.ready.push_back(std::move(taken[i]));
    }
  }

  // Every few milliseconds while connections are open, and at the scan's pace otherwise.
  void tick() {
    auto scanned = Clock::now();
    for (;;) {
      bool busy = false;
      int64_t now = nanos(Clock::now());
      for (Lane& lane : lanes_) {
        if (lane.threads.load() == 0 || lane.free.load() > 0) continue;
        busy = true;
        if (now - lane.busySince.load() >= std::chrono::nanoseconds(kStall).count()) {
          lane.busySince = now;  // one more at a time
          spawn(lane);
        }
      }
      if (Clock::now() - scanned >= scanEvery_) {
        scan();
        scanned = Clock::now();
      }
      std::unique_lock<std::mutex> lock(tickMu_);
      if (finished()) {
        // A connection added after the last one ended finds this one gone, or is seen here.
        ticking_ = false;
        if (finished() || ticking_.exchange(true)) return;
      }
      // While any connection is open a lane may fall busy at any moment: it is looked at every kStall, rather
      // than each request waking this thread.
      tickWake_.wait_for(lock, busy || conns_.load() > 0 ? kStall : scanEvery_);
    }
  }

  std::shared_ptr<Conn> find(const Lane& lane, uint64_t id) {
    Shard& s = shard(lane);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.conns.find(id);
    return it == s.conns.end() ? nullptr : it->second;
  }

  // Readiness for a waiting connection makes this thread its owner; readiness seen while it is owned (bytes that
  // came while its last request was served) is left for the owner to find.
  static bool take(Conn& c) {
    uint64_t w = c.state.load();
    for (;;) {
      uint64_t who = w & Conn::kWho;
      if (who == Conn::kClosed) return false;
      if (who == Conn::kWaiting) {
        if (c.state.compare_exchange_weak(w, (w & ~Conn::kWho) | Conn::kOwned)) return true;
      } else if (c.state.compare_exchange_weak(w, w | Conn::kReady)) {
        return false;
      }
    }
  }

  // The owner gives the connection back to its lane's set until its deadline. It stays in the set, edge
  // triggered, while it is owned too, so this costs no system call: readiness that came while it was owned
  // marked it, and then the caller keeps it and reads. Once it waits it is no longer the caller's to look at.
  enum class Wait { kWaiting, kReady };
  Wait await(Conn& c) {
    c.until = nanos(c.deadline);
    uint64_t w = c.state.load();
    for (;;) {
      uint64_t next = ((w & ~(Conn::kWho | Conn::kReady)) + Conn::kStep);
      if (w & Conn::kReady) {
        if (c.state.compare_exchange_weak(w, next | Conn::kOwned)) return Wait::kReady;
      } else if (c.state.compare_exchange_weak(w, next | Conn::kWaiting)) {
        return Wait::kWaiting;  // no longer ours to look at
      }
    }
  }

  // Reads and serves what the connection has, until it must wait for more or is done.
  void drive(Conn& c) {
    bool woken = true;  // readiness brought us here: a read will find something
    // One reading of the clock for the reads of a pass, another after each answer: readings are dear on some
    // machines, and a deadline seen a few microseconds late is no harm.
    Clock::time_point now = Clock::now();
    if (c.sniffing || (c.tls && !c.opened)) {
      for (;;) {
        int step = open(c);
        if (step < 0) return end(c);
        if (step > 0) break;
        if (now >= c.deadline) return end(c);  // nothing to answer, in either tongue
        if (await(c) == Wait::kWaiting) return;
        now = Clock::now();
      }
      c.deadline = c.accepted + limits_.header;
    }
    for (;;) {
      if (!c.parser) {
        c.parser.emplace(c.fields);
        c.parser->header_limit(kHeaderLimit);
        c.parser->body_limit(boost::none);
        // Kept alive: the next request's header deadline starts with its first byte.
        c.idle = !c.first && c.buf.size() == 0;
        if (!c.first) c.deadline = now + (c.idle ? limits_.idle : limits_.header);
      }
      if (c.buf.size() > 0) {
        beast::error_code ec;
        size_t used = c.parser->put(c.buf.data(), ec);
        c.buf.consume(used);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) {
          if (ec == bhttp::error::header_limit)
            answerPlain(c.fd, c.tls.get(), 431, "431 Request Header Fields Too Large");
          else answerPlain(c.fd, c.tls.get(), 400, "400 Bad Request");
          return end(c);
        }
        if (c.parser->is_header_done()) {
          if (!serveOne(c, *handler_, limits_)) return end(c);
          now = Clock::now();
          c.parser.reset();
          c.first = false;
          woken = false;
          continue;
        }
      }
      if (now >= c.deadline) return expire(c);
      if (!woken && c.tls && c.tls->holds()) woken = true;  // bytes the session read ahead raise no readiness
      if (!woken) {
        if (await(c) == Wait::kWaiting) return;
        woken = true;  // readiness came while it was owned
        continue;
      }
      size_t room = std::clamp<size_t>(c.buf.capacity() - c.buf.size(), 4096, 65536);
      auto into = c.buf.prepare(room);
      ssize_t n = c.tls ? c.tls->read(static_cast<char*>(into.data()), into.size(), false)
                        : ::recv(c.fd, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.buf.commit(size_t(n));
        if (c.idle) {
          c.idle = false;
          c.deadline = now + limits_.header;
        }
        continue;
      }
      if (n == 0) return end(c);  // the client is done, perhaps halfway through headers: nothing to answer
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return end(c);
      woken = false;
    }
  }

  // The first byte tells a TLS handshake record (0x16) from plain HTTP; the handshake follows, as far as the bytes
  // that came let it. 1 when requests may be read, 0 when more bytes are needed, -1 when the connection is done.
  int open(Conn& c) {
    if (c.sniffing) {
      unsigned char first = 0;
      ssize_t n = ::recv(c.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return -1;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
      c.sniffing = false;
      if (first != 0x16) {
        c.opened = true;
        return 1;
      }
      c.tls = std::make_unique<TlsConn>(*tls_, c.fd);
      if (!c.tls->ok()) {
        c.tls.reset();
        return -1;
      }
      c.timed.through(c.tls.get());
    }
    int step = c.tls->handshake();
    if (step > 0) c.opened = true;
    return step;
  }

  // A wait ran out: headers begun and not finished are answered 408; a connection with nothing is closed.
  void expire(Conn& c) {
    if ((c.parser && c.parser->got_some()) || c.buf.size() > 0)
      answerPlain(c.fd, c.tls.get(), 408, "408 Request Timeout");
    end(c);
  }

  void end(Conn& c) {
    stopHangupWatch(c.fd, c.watch);
    if (c.tls) c.tls->close();
    if (c.unread) lingerClose(c.fd);
    ::shutdown(c.fd, SHUT_RDWR);
    c.state = Conn::kClosed;
    ::close(c.fd);
    {
      Shard& s = shard(*c.lane);
      std::lock_guard<std::mutex> lock(s.mu);
      s.conns.erase(c.id);  // the caller still holds it
    }
    c.lane->conns--;
    if (conns_.fetch_sub(1) == 1 && closed_) signalStop();
  }

  // Waiting connections whose deadline has passed are taken and ended. A wait read as expired is taken only if it
  // is still that wait: one ended since, by readiness, has another count.
  void scan() {
    int64_t now = nanos(Clock::now());
    std::vector<std::shared_ptr<Conn>> due;
    for (Shard& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mu);
      for (auto& [id, c] : s.conns)
        if ((c->state.load() & Conn::kWho) == Conn::kWaiting && c->until.load() <= now) due.push_back(c);
    }
    for (auto& c : due) {
      uint64_t w = c->state.load();
      if ((w & Conn::kWho) != Conn::kWaiting || c->until.load() > now) continue;
      if (c->state.compare_exchange_strong(w, (w & ~Conn::kWho) | Conn::kOwned)) expire(*c);
    }
  }

  std::shared_ptr<Handler> handler_;
  Deadlines limits_;
  std::shared_ptr<const TlsServer> tls_;  // set on a port that speaks both
  std::vector<Lane> lanes_;
  int stop_ = -1;
  std::chrono::milliseconds scanEvery_{1000};
  Shard shards_[16];
  std::atomic<uint64_t> nextId_{kFirstId};
  std::atomic<int> threads_{0};
  std::atomic<int64_t> conns_{0};
  std::atomic<bool> closed_{false}, ticking_{false};
  std::mutex tickMu_;
  std::condition_variable tickWake_;
};

// A connection refused near the descriptor limit: the answer, the end of our side, and
// what the client sent read away, so that the close is a FIN and not a reset that
// could overtake the answer.
void refuseNow(int fd) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Retry-After: 5\r\nContent-Length: 12\r\n\r\nserver busy\n";
  ::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char b[4096];
  while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

std::atomic<int> lingering{0};

// As refuseNow, and then (a few at a time) a second's wait for a request still on its
// way and the client's close before the descriptor goes.
void refuse(int fd, int mayLinger) {
  refuseNow(fd);
  if (lingering.fetch_add(1) < mayLinger) {
    try {
      spawnDetached(
          [fd] {
            auto end = Clock::now() + std::chrono::seconds(1);
            char b[4096];
            for (;;) {
              auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
              pollfd p{fd, POLLIN, 0};
              if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
              if (::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) break;
            }
            ::close(fd);
            lingering--;
          },
          64 * 1024);
      return;
    } catch (const std::exception&) {
    }
  }
  lingering--;
  ::close(fd);
}

// Descriptors kept free beside the connections for the requests under way (their files,
// git's pipes), by the soft limit; none when there is no limit.
rlim_t headroomBelow(rlim_t& limit) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  limit = rl.rlim_cur;
  return std::clamp<rlim_t>(limit / 16, 32, 512);
}

// The kernel hands out the lowest free number, so every descriptor below a new one is taken.
bool nearLimit(int fd, int& mayLinger) {
  rlim_t limit = 0;
  rlim_t room = headroomBelow(limit);
  mayLinger = int(room / 2);
  return room > 0 && rlim_t(fd) + room >= limit;
}

// One line at most every ten seconds for each kind, however many connections are turned away.
class Tally {
 public:
  explicit Tally(const char* what) : what_(what) {}
  void note(const char* why) {
    std::lock_guard<std::mutex> lock(mu_);
    since_++;
    if (last_ != Clock::time_point{} && Clock::now() - last_ < std::chrono::seconds(10)) return;
    logf("http: %lld connections %s: %s", static_cast<long long>(since_), what_, why);
    since_ = 0;
    last_ = Clock::now();
  }

 private:
  const char* what_;
  std::mutex mu_;
  Clock::time_point last_{};
  int64_t since_ = 0;
};

void noteRefused(const char* why) {
  static Tally* refused = new Tally("answered 503");
  refused->note(why);
}

void noteNotAdmitted() {
  static Tally* closed = new Tally("closed unanswered");
  closed->note("not let in by the port's test");
}

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Deadlines deadlinesFromSettings() {
  auto seconds = [](const char* name, std::chrono::milliseconds fallback) {
    std::string text = envText(name);
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v > 0) || v > 1e9) return fallback;
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(v * 1000)));
  };
  Deadlines d;
  d.header = seconds("TORVANE_HEADER_TIMEOUT", d.header);
  d.idle = seconds("TORVANE_IDLE_TIMEOUT", d.idle);
  d.body = seconds("TORVANE_BODY_TIMEOUT", d.body);
  return d;
}

// The acceptor is closed by whoever owns it at the time: the accepting loop while it
// runs (close() only shuts the socket down to wake it, then waits for it to finish),
// close() itself when no loop runs. Closing it under a running accept races on the
// descriptor, which may even be reused by then.
struct HttpServer::Impl {
  ~Impl() {
    if (spare >= 0) ::close(spare);
  }
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<Pool> pool;  // its threads and connections may outlive the server
  Admit admit;                 // none lets every connection in
  // Held to be let go when accepting fails for want of descriptors: the one freed takes
  // the waiting connection, to answer it 503, and is taken back.
  int spare = -1;  // the accepting loop's
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable changed;
  bool looping = false;  // guarded by mu
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() { close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr, Handler handler, Deadlines deadlines,
                                                       std::shared_ptr<const TlsServer> eitherTls, Admit admit) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto impl = std::make_shared<Impl>();
  impl->pool = std::make_shared<Pool>(std::make_shared<Handler>(std::move(handler)), deadlines, std::move(eitherTls));
  impl->admit = std::move(admit);
  if (auto err = impl->pool->open()) return *err;
  impl->spare = openSpare();
  beast::error_code ec;
  tcp::endpoint endpoint;
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return Error("listen tcp " + addr + ": invalid port");
  if (host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), uint16_t(p));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->io);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return Error::fromErrorCode(ec, "listen tcp " + addr + ": " + ec.message());
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, uint16_t(p));
    }
  }
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec) return Error::fromErrorCode(ec, "listen tcp " + addr + ": " + ec.message());
  if (endpoint.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec) return Error::fromErrorCode(ec, "listen tcp " + addr + ": bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::fromErrorCode(ec, "listen tcp " + addr + ": " + ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
void acceptLoop(std::shared_ptr<HttpServer::Impl> impl);
}

void HttpServer::serve() { acceptLoop(impl_); }

void HttpServer::serveInBackground() {
  auto impl = impl_;
  spawnDetached([impl] { acceptLoop(impl); });
}

namespace {
void acceptLoop(std::shared_ptr<HttpServer::Impl> impl) {
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closed || impl->looping) return;
    impl->looping = true;
  }
  int backoff = 5;
  bool someoneWaits = false;
  while (!impl->closed) {
    auto sock = std::make_shared<tcp::socket>(impl->io);
    beast::error_code ec;
    impl->acceptor.accept(*sock, ec);
    if (ec) {
      if (impl->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if ((ec.value() == EMFILE || ec.value() == ENFILE) && ec.category() == beast::system_category()) {
        // Linux takes the new descriptor before it looks for a connection, so with none free
        // accept fails at once whether or not anyone waits: wait for someone, and when
        // accepting them still fails, answer them 503 through the spare descriptor.
        int listening = impl->acceptor.native_handle();
        if (!someoneWaits) {
          pollfd p{listening, POLLIN, 0};
          someoneWaits = ::poll(&p, 1, backoff) > 0;
          backoff = std::min(backoff * 2, 1000);
          if (impl->closed) break;
          continue;
        }
        someoneWaits = false;
        if (impl->spare < 0) impl->spare = openSpare();
        if (impl->spare >= 0) {
          ::close(impl->spare);
          int flags = ::fcntl(listening, F_GETFL);
          ::fcntl(listening, F_SETFL, flags | O_NONBLOCK);  // the one waiting may have gone
          int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
          ::fcntl(listening, F_SETFL, flags);
          if (fd >= 0) {
            refuseNow(fd);
            ::close(fd);
            noteRefused("out of descriptors");
          }
          impl->spare = openSpare();
          if (fd >= 0) continue;
        }
      }
      someoneWaits = false;
      logf("http: accept error: %s; retrying in %dms", ec.message().c_str(), backoff);
      std::unique_lock<std::mutex> lock(impl->mu);
      impl->changed.wait_for(lock, std::chrono::milliseconds(backoff), [&] { return impl->closed.load(); });
      backoff = std::min(backoff * 2, 1000);
      continue;
    }
    backoff = 5;
    someoneWaits = false;
    auto accepted = Clock::now();
    int mayLinger = 0;
    if (nearLimit(sock->native_handle(), mayLinger)) {
      int fd = sock->release(ec);
      if (fd >= 0) refuse(fd, mayLinger);
      noteRefused("near the descriptor limit");
      continue;
    }
    bool admitted = true;
    if (impl->admit) {
      // One that throws turns the connection away, and the loop goes on accepting.
      try {
        admitted = impl->admit(sock->native_handle());
      } catch (const std::exception& e) {
        logf("http: admitting a connection: %s", e.what());
        admitted = false;
      }
    }
    if (!admitted) {
      sock->close(ec);
      noteNotAdmitted();
      continue;
    }
    sock->set_option(tcp::no_delay(true), ec);
    std::string remote;
    auto ep = sock->remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      remote = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
      if (a.is_v6() && a.to_v6().is_v4_mapped())
        remote =
            asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + std::to_string(ep.port());
    }
    int fd = sock->release(ec);
    if (fd < 0) continue;
    if (!impl->pool->add(fd, std::move(remote), accepted)) {
      // Out of threads: this connection is refused, the next ones are still taken.
      noteRefused("out of threads");
      refuseNow(fd);
      ::close(fd);
    }
  }
  std::lock_guard<std::mutex> lock(impl->mu);
  beast::error_code ignored;
  impl->acceptor.close(ignored);
  impl->looping = false;
  impl->changed.notify_all();
}
}  // namespace

void HttpServer::close() {
  if (!impl_) return;
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->closed.exchange(true)) {
    // Another close is under way: return once the address is free, as that one does.
    impl_->changed.wait(lock, [&] { return !impl_->looping; });
    return;
  }
  if (impl_->looping) {
    // A listening socket shut down wakes a blocked accept, and every later one fails.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    impl_->changed.notify_all();  // a loop backing off after an accept error
    impl_->changed.wait(lock, [&] { return !impl_->looping; });
  } else {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
  impl_->pool->stop();
}

}  // namespace torvane
