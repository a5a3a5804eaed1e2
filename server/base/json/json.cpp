#include "base/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <emmintrin.h>

#include <nlohmann/json.hpp>

namespace torvane {

namespace {

// ASCII bytes that cannot be copied as they are. < > & are escaped so that an
// answer pasted into HTML or a script block cannot close a tag.
constexpr std::array<bool, 128> kMustEscape = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80),
// or 0 when that byte starts none: stray continuation bytes, overlong forms,
// UTF-16 surrogates, code points past U+10FFFF and cut-off sequences.
size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) { return k < avail && p[k] >= lo && p[k] <= hi; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F: overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF: surrogates
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F: overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90..: past U+10FFFF
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits in scientific form ("d.ddde+XX"), then laid out
  // by hand: fixed notation for 1e-6 <= x < 1e21, otherwise a bare exponent.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits[nd++] = ch;
  }
  int exp = 0;
  const char* ep = sci.data() + epos + 1;
  const bool negExp = *ep == '-';
  if (*ep == '-' || *ep == '+') ++ep;
  std::from_chars(ep, sci.data() + sci.size(), exp);
  if (negExp) exp = -exp;

  if (exp >= -6 && exp < 21) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else if (static_cast<size_t>(exp) + 1 >= nd) {
      out.append(digits, nd);
      out.append(static_cast<size_t>(exp) + 1 - nd, '0');
    } else {
      const size_t whole = static_cast<size_t>(exp) + 1;
      out.append(digits, whole);
      out.push_back('.');
      out.append(digits + whole, nd - whole);
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  const auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, er.ptr);
}

template <class Int>
void appendInteger(std::string& out, Int n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Iterative, so a deeply nested value (say, one echoed back from a client)
// cannot run the stack out.
template <class J>
void writeValue(std::string& out, const J& root) {
  using Object = typename J::object_t;
  using Array = typename J::array_t;
  struct Frame {
    bool isObject;
    bool first;
    typename Object::const_iterator oit, oend;
    typename Array::const_iterator ait, aend;
  };
  std::vector<Frame> stack;
  const J* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->type()) {
        case nlohmann::json::value_t::object: {
          const Object& o = *v->template get_ptr<const Object*>();
          if (o.empty()) {
            out += "{}";
          } else {
            out.push_back('{');
            stack.push_back(Frame{true, true, o.begin(), o.end(), {}, {}});
          }
          break;
        }
        case nlohmann::json::value_t::array: {
          const Array& a = *v->template get_ptr<const Array*>();
          if (a.empty()) {
            out += "[]";
          } else {
            out.push_back('[');
            stack.push_back(Frame{false, true, {}, {}, a.begin(), a.end()});
          }
          break;
        }
        case nlohmann::json::value_t::string:
          appendQuoted(out, *v->template get_ptr<const typename J::string_t*>());
          break;
        case nlohmann::json::value_t::boolean:
          out += *v->template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
          break;
        case nlohmann::json::value_t::number_integer:
          appendInteger(out, *v->template get_ptr<const typename J::number_integer_t*>());
          break;
        case nlohmann::json::value_t::number_unsigned:
          appendInteger(out, *v->template get_ptr<const typename J::number_unsigned_t*>());
          break;
        case nlohmann::json::value_t::number_float:
          appendDouble(out, *v->template get_ptr<const typename J::number_float_t*>());
          break;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::binary:     // no wire form
        case nlohmann::json::value_t::discarded:  // parser leftovers
        default: out += "null"; break;
      }
      v = nullptr;
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    if (f.isObject) {
      if (f.oit == f.oend) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      appendQuoted(out, f.oit->first);
      out.push_back(':');
      v = &f.oit->second;
      ++f.oit;
    } else {
      if (f.ait == f.aend) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      v = &*f.ait;
      ++f.ait;
    }
  }
}

// Where the bytes from i on first need more than a copy: the next one off printable ASCII or in kMustEscape, looked
// for 16 at a time; n when there is none, or where fewer than 16 are left.
size_t plainUpTo(const unsigned char* p, size_t i, size_t n) {
  // As signed bytes, everything from 0x80 up is below zero: one comparison finds them and the controls.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i odd = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)));
    odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp)));
    if (int m = _mm_movemask_epi8(odd)) return i + size_t(__builtin_ctz(unsigned(m)));
  }
  return i;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  size_t copied = 0;  // bytes before this are already in out
  auto flush = [&] { out.append(s.data() + copied, i - copied); };
  while (i < n) {
    i = plainUpTo(p, i, n);
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!kMustEscape[c]) {
        ++i;
        continue;
      }
      flush();
      appendEscapedAscii(out, c);
      copied = ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      copied = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      copied = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

std::string toWire(const nlohmann::json& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string toWire(const nlohmann::ordered_json& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string wireLine(const nlohmann::json& v) {
  std::string out;
  writeValue(out, v);
  out.push_back('\n');
  return out;
}

std::string wireLine(const nlohmann::ordered_json& v) {
  std::string out;
  writeValue(out, v);
  out.push_back('\n');
  return out;
}

}  // namespace torvane
