/*
 * Builds a mail message as one string and hands it to a replaceable sender function. sendLetter
 * fills the stamp with date, boundary maker and reply address; composeLetter then checks the
 * header inputs, writes the headers and nests the parts, from plain text over an HTML alternative
 * to attached files. Clock and boundaries come in through the stamp, so composeLetter reads no
 * time of its own. The sender slot is shared without a lock and has to be set before other threads
 * send. asLetter stands apart: composeLetter does not call it, so relative links still in
 * letter.html go out as they are.
 */
#include "accounts/letters.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "accounts/mailboxes.h"
#include "accounts/smtp.h"
#include "base/http/sniff.h"
#include "base/settings.h"
#include "base/text/mime.h"
#include "base/text/strings.h"
#include "places/repos.h"

namespace torvane {

std::string crlfLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

namespace {

namespace urls = boost::urls;

// A line break in a header value would let its giver write headers (or SMTP commands) of their own.
bool cleanHeader(std::string_view s) {
  // The length 3 is needed: without it the view would end at the NUL and that byte would go
  // unchecked.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Appends one code point as one to four UTF-8 bytes. Zero, surrogates and values past 0x10FFFF
// become U+FFFD, so the output stays valid UTF-8. For example 0xE9 gives 0xC0 | 3 = 0xC3 and then
// 0x80 | 0x29 = 0xA9.
void putUTF8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Character references as links carry them: numeric ones and the few names a URL meets.
std::string htmlUnescape(std::string_view s) {
  // No name here is the start of another, so the order of the table does not change which one
  // matches.
  static const struct {
    std::string_view name, text;
  } named[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      // at is where the digits begin within rest, after "#" or "#x"; n counts the digits read.
      size_t at = hex ? 2 : 1, n = 0;
      uint32_t cp = 0;
      while (at + n < rest.size() &&
             (hex ? isxdigit((unsigned char)rest[at + n]) : isdigit((unsigned char)rest[at + n]))) {
        char c = rest[at + n];
        uint32_t d = isdigit((unsigned char)c) ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
        // Once past 0x10FFFF the value stops growing, so a long run of digits cannot wrap round to
        // a valid code point; putUTF8 then writes U+FFFD for it.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + d;
        n++;
      }
      if (n > 0) {
        putUTF8(out, cp);
        // Skips the "&", the "#" or "#x" and the digits: for "&#x41;" that is 1 + 2 + 2 = 5, and
        // the semicolon makes it 6.
        i += 1 + at + n;
        if (i < s.size() && s[i] == ';') i++;
        continue;
      }
    } else {
      bool done = false;
      for (const auto& e : named) {
        if (rest.substr(0, e.name.size()) != e.name) continue;
        size_t len = e.name.size();
        bool semi = rest.size() > len && rest[len] == ';';
        // The four oldest names are read without their semicolon too, as browsers do.
        if (!semi && (e.name == "apos" || e.name == "nbsp")) continue;
        out += e.text;
        i += 1 + len + (semi ? 1 : 0);
        done = true;
        break;
      }
      if (done) continue;
    }
    // An ampersand that begins no known reference, "&#" without digits included, is copied as
    // plain text.
    out += s[i++];
  }
  return out;
}

// A value that browsers would take but that is not a strict URI reference (a blank, a non-ASCII
// letter, a stray "%") gets those bytes percent-encoded, as a URL writer would write them.
std::string escapeLoose(std::string_view v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    unsigned char b = static_cast<unsigned char>(v[i]);
    // A "%" with two hex digits after it is already an escape and is kept, or it would be encoded
    // twice: "a b%2Fc%" becomes "a%20b%2Fc%25".
    bool pct = b == '%' && i + 2 < v.size() && isxdigit((unsigned char)v[i + 1]) && isxdigit((unsigned char)v[i + 2]);
    if (b <= ' ' || b >= 0x7f || std::strchr("\"<>\\^`{|}", b) || (b == '%' && !pct)) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += char(b);
    }
  }
  return out;
}

// Gives the absolute form of one attribute value, or nullopt when the value is to stay as written:
// fragments, values starting with "//", values with a scheme of their own and values that do not
// parse even after escaping.
std::optional<std::string> resolveLink(const urls::url_view& base, const std::string& raw) {
  std::string value = htmlUnescape(raw);
  if (value.starts_with('#') || value.starts_with("//")) return std::nullopt;
  auto ref = urls::parse_uri_reference(value);
  // ref is a view into the text it was parsed from, so loose has to live out here, as long as ref
  // is used.
  std::string loose;
  if (!ref) {
    loose = escapeLoose(value);
    ref = urls::parse_uri_reference(loose);
    if (!ref) return std::nullopt;
  }
  if (ref->has_scheme()) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(base, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

// Finds the last "</body>" in any ASCII letter case by searching backwards, so the same text
// earlier in the page, say inside a script, is passed over.
size_t lastBodyClose(const std::string& html) {
  static const std::string_view tag = "</body>";
  if (html.size() < tag.size()) return std::string::npos;
  // i starts one past the last possible position and is tested before it is lowered, so the loop
  // reaches 0 without the unsigned value wrapping.
  for (size_t i = html.size() - tag.size() + 1; i-- > 0;) {
    bool same = true;
    for (size_t k = 0; k < tag.size() && same; k++) {
      char c = html[i + k];
      same = (c >= 'A' && c <= 'Z' ? char(c + 32) : c) == tag[k];
    }
    if (same) return i;
  }
  return std::string::npos;
}

// Being a local static, the slot is built on first use and holds smtpSend until setMailSender
// replaces it.
MailSender& senderSlot() {
  static MailSender sender = smtpSend;
  return sender;
}

// Fixed English names, as the mail date format wants them; strftime would follow the process
// locale.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The sign is printed apart from the digits, so the division works on a positive number: -12600
// seconds are 210 minutes and print as "-0330".
std::string formatDate(const std::tm& t, long zoneSeconds) {
  long minutes = (zoneSeconds < 0 ? -zoneSeconds : zoneSeconds) / 60;
  char out[64];
  snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday % 7], t.tm_mday,
           kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, zoneSeconds < 0 ? '-' : '+',
           minutes / 60, minutes % 60);
  return out;
}

}  // namespace

std::string mailFrom() {
  std::string own = placeMailbox("", "");
  return own.empty() ? setting("TORVANE_SENDER", "mail@" + serviceDomain()) : own;
}

void setMailSender(MailSender sender) { senderSlot() = std::move(sender); }
const MailSender& mailSender() { return senderSlot(); }

std::string mailDate(std::time_t when, long zoneSeconds) {
  // Shifting the instant and reading it as UTC gives the wall clock of that zone without touching
  // the process time zone: 0 with 3600 prints as 01:00:00 +0100.
  std::time_t shifted = when + zoneSeconds;
  std::tm t{};
  gmtime_r(&shifted, &t);
  return formatDate(t, zoneSeconds);
}

std::string mailDate(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  // tm_gmtoff is the offset in force at that very instant, so summer time is already in it.
  return formatDate(t, t.tm_gmtoff);
}

// The blank line ends the part's headers. The closing CR LF lets a boundary that follows start on
// a line of its own, which wrapParts relies on.
std::string textPart(std::string_view subtype, std::string_view text) {
  return "Content-Type: text/" + std::string(subtype) +
         "; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n" +
         quoted(text) + "\r\n";
}

std::string filePart(const std::string& name, std::string_view body) {
  std::string ext;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot counts only after the last slash: "a.b/readme" has no extension, "a/x.tar.gz" has ".gz".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = name.substr(dot);
  std::string type = ext.empty() ? "" : typeByExtension(ext);
  // The content is looked at only when the extension gave no type; a type that does not parse
  // falls back to application/octet-stream.
  if (type.empty()) type = sniffContentType(body);
  MediaType media = parseMediaType(type).value_or(MediaType{"application/octet-stream", {}});
  media.params["name"] = name;
  MediaType disposition{"attachment", {{"filename", name}}};
  return "Content-Type: " + formatMediaType(media) + "\r\nContent-Disposition: " + formatMediaType(disposition) +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(body) + "\r\n";
}

// Joins the parts into one that has its own headers, so the result can again be the first part of
// another call. With nothing further, first comes back unwrapped and newPart is not called.
// newPart must give text that needs no quotes in a header and that occurs in none of the parts,
// since neither is checked here.
std::string wrapParts(std::string_view kind, const std::string& first, const std::vector<std::string>& further,
                      const std::function<std::string()>& newPart) {
  if (further.empty()) return first;
  std::string boundary = newPart();
  std::string out = "Content-Type: multipart/" + std::string(kind) + ";\r\n boundary=" + boundary + "\r\n\r\n";
  out += "--" + boundary + "\r\n" + first;
  for (const std::string& part : further) out += "--" + boundary + "\r\n" + part;
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string withLeave(const std::string& html, const std::string& leave) {
  if (leave.empty()) return html;
  std::string footer = "<p style=\"font-size:12px;color:#888888;text-align:center;margin:32px 0 16px\"><a href=\"" +
                       htmlEscape(leave) + "\" style=\"color:#888888\">stop these letters</a></p>";
  size_t at = lastBodyClose(html);
  // A page without a closing body tag gets the footer at its very end.
  if (at == std::string::npos) return html + footer;
  return html.substr(0, at) + footer + html.substr(at);
}

std::string asLetter(const std::string& page, const std::string& base) {
  auto parsed = urls::parse_uri(base);
  if (!parsed) return page;
  urls::url_view baseURL = *parsed;
  // The blank before the name keeps "data-src" from matching as "src". Unquoted values do not
  // match and stay as they are.
  static const RE2 link(R"re((?i)(\s)(src|href|poster|background)(\s*=\s*)(?:"([^"]*)"|'([^']*)'))re");
  re2::StringPiece text(page), m[6];
  std::string out;
  size_t done = 0, at = 0;
  while (at <= page.size() && link.Match(text, at, page.size(), RE2::UNANCHORED, m, 6)) {
    size_t start = size_t(m[0].data() - page.data()), end = start + m[0].size();
    // A group that took no part has null data, while an empty "" value has a non-null pointer, so
    // this tells the quote style even for empty values.
    bool dq = m[4].data() != nullptr;
    std::string value(dq ? m[4] : m[5]);
    if (auto resolved = resolveLink(baseURL, value)) {
      out.append(page, done, start - done);
      out.append(m[1]);
      out.append(m[2]);
      out.append(m[3]);
      char q = dq ? '"' : '\'';
      out += q;
      // resolveLink worked on the unescaped value, so it must be escaped again before it goes back
      // between quotes.
      out += htmlEscape(*resolved);
      out += q;
      // done moves only after a replacement; a value left alone is copied later as part of the
      // stretch that starts at done.
      done = end;
    }
    at = end > start ? end : start + 1;
  }
  out.append(page, done, std::string::npos);
  return out;
}

Result<std::string> composeLetter(const std::string& fromName, const std::string& from, const std::string& to,
                                  const std::string& subject, const Letter& letter, const LetterStamp& stamp) {
  if (!usableAddress(from) || !usableAddress(to) || (!stamp.replyTo.empty() && !usableAddress(stamp.replyTo)))
    return Error("mail: not a usable address");
  bool clean = cleanHeader(fromName) && cleanHeader(subject) && cleanHeader(letter.leave) &&
               cleanHeader(letter.thread) && cleanHeader(stamp.date);
  for (const std::string& ref : letter.refs) clean = clean && cleanHeader(ref);
  for (const Attachment& file : letter.files) clean = clean && cleanHeader(file.name);
  // The domain is needed only for the thread id in References, and is checked like the other
  // header values because it is written there.
  std::string domain = letter.thread.empty() ? "" : serviceDomain();
  clean = clean && cleanHeader(domain);
  if (!clean) return Error("mail: a header may not hold CR, LF or NUL");

  std::string msg = "From: " + mailbox(fromName, from) + "\r\n";
  // refs run from oldest to newest, so the last one is the message being answered.
  if (!letter.refs.empty()) msg += "In-Reply-To: " + letter.refs.back() + "\r\n";
  if (!letter.leave.empty())
    msg += "List-Unsubscribe: <" + letter.leave + ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  // The thread id comes first, as a common root by which mail readers can group a chat's letters.
  // Thread "c7" with two refs gives "<c7@", the domain and ">", then both refs, parted by blanks.
  if (!letter.thread.empty() || !letter.refs.empty()) {
    std::string ids;
    if (!letter.thread.empty()) ids = "<" + letter.thread + "@" + domain + ">";
    for (const std::string& ref : letter.refs) ids += (ids.empty() ? "" : " ") + ref;
    msg += "References: " + ids + "\r\n";
  }
  if (!stamp.replyTo.empty()) msg += "Reply-To: " + stamp.replyTo + "\r\n";
  msg += "To: " + to + "\r\n";
  msg += "Subject: " + qEncode(subject) + "\r\n";
  msg += "Date: " + stamp.date + "\r\n";
  msg += "MIME-Version: 1.0\r\n";

  std::string text = letter.text;
  if (!letter.leave.empty()) text += "\r\nstop these letters: " + letter.leave + "\r\n";
  std::string body = textPart("plain", text);
  // The plain part goes first because multipart/alternative lists its versions from the simplest
  // to the preferred one.
  if (!letter.html.empty())
    body = wrapParts("alternative", body, {textPart("html", withLeave(letter.html, letter.leave))}, stamp.newPart);
  std::vector<std::string> files;
  for (const Attachment& file : letter.files) files.push_back(filePart(file.name, file.body));
  body = wrapParts("mixed", body, files, stamp.newPart);
  // No blank line is added between the two: body begins with its own Content headers, which join
  // those of the message, and brings the blank line that ends them.
  return msg + body;
}

Err sendLetter(const std::string& fromName, const std::string& from, const std::string& to, const std::string& subject,
               const Letter& letter) {
  // A letter from a custom mailbox asks for replies at the place's service mailbox.
  LetterStamp stamp{mailDate(std::time(nullptr)), newID, replyTo(from)};
  auto message = composeLetter(fromName, from, to, subject, letter, stamp);
  if (!message) return message.error();
  return mailSender()(from, to, *message);
}

}  // namespace torvane
