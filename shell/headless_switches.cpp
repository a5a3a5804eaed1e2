/*
 * Checks browser switches and turns them into an options record, giving up at the first value it
 * refuses. The switch reader works top to bottom over the parsed command line and can add switches
 * that its later steps then read, so the order of its blocks matters. Small strict parsers for
 * numbers and separators sit beneath it, and the screen, URL and folder checks build on them or
 * stand alone. Those checks report in different ways: screen text as error words with empty
 * meaning good, folders as a path with empty meaning failure, URLs as a plain bool.
 */
#include "shell/headless_switches.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "shell/shell_log.h"

namespace torvane::shell {

namespace {

// Logs and gives false in one expression, so a refusal in the switch reader is a single return
// with a single error line.
bool fail(const std::string& words) {
  logError(words);
  return false;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// The whole text as a decimal integer, an optional sign first; nothing else allowed, blanks included.
std::optional<long long> toInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  const char* from = s.data();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
  if (*from == '+') from++;
  long long v = 0;
  auto [end, ec] = std::from_chars(from, s.data() + s.size(), v);
  // The end pointer must reach the end of the text: "12px" stops at the p and is refused, as is a
  // number too large for long long.
  if (ec != std::errc() || end != s.data() + s.size() || from == s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> toDouble(const std::string& s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so callers can count separators: "1,,2" gives three pieces, and empty
// text gives one empty piece.
std::vector<std::string> splitAny(const std::string& s, const std::string& seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (seps.find(c) != std::string::npos) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// One screen's description, between its braces.
std::string screenError(const std::string& body, bool primary) {
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  for (char c : body) {
    // Quotes stay in the token and only switch off splitting at blanks, so label='My Screen'
    // remains one token.
    if (c == '\'') quoted = !quoted;
    if (!quoted && isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (quoted) return "Invalid screen info: " + body;
  if (!cur.empty()) tokens.push_back(cur);
  for (size_t i = 0; i < tokens.size(); i++) {
    const std::string& t = tokens[i];
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      // An origin counts only as the first token. In "0,0 1600x1200" the first token is read here
      // and the second as a size; a comma in a later token without an equals sign fails the size
      // check.
      if (t.find(',') != std::string::npos && i == 0) {
        auto xy = splitAny(t, ",");
        if (xy.size() != 2 || !toInt(xy[0]) || !toInt(xy[1])) return "Invalid screen info: " + t;
        if (primary && (*toInt(xy[0]) != 0 || *toInt(xy[1]) != 0)) return "Primary screen origin can only be at {0,0}";
        continue;
      }
      auto wh = splitAny(t, "x");
      if (wh.size() != 2 || !toInt(wh[0]) || !toInt(wh[1]) || *toInt(wh[0]) <= 0 || *toInt(wh[1]) <= 0) {
        return "Invalid screen info: " + t;
      }
      continue;
    }
    std::string key = t.substr(0, eq), val = t.substr(eq + 1);
    // The quotes kept while splitting come off here, so rotation='90' is checked as 90.
    if (val.size() >= 2 && val.front() == '\'' && val.back() == '\'') val = val.substr(1, val.size() - 2);
    bool good;
    if (key == "colorDepth" || key == "workAreaLeft" || key == "workAreaRight" || key == "workAreaTop" ||
        key == "workAreaBottom") {
      good = toInt(val) && *toInt(val) >= 0;
    } else if (key == "devicePixelRatio") {
      good = toDouble(val) && *toDouble(val) > 0;
    } else if (key == "isInternal") {
      good = val == "true" || val == "false" || val == "1" || val == "0";
    } else if (key == "rotation") {
      good = val == "0" || val == "90" || val == "180" || val == "270";
    } else if (key == "label") {
      good = true;
    } else {
      return "Unknown screen info parameter: " + key;
    }
    if (!good) return "Invalid screen info: " + t;
  }
  return "";
}

bool isSchemeChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

// Walks the text one brace group at a time; blanks may stand anywhere between groups, commas only
// after the first. "{800x600},{800,0 1024x768}" passes with two screens: the second may have an
// origin other than 0,0 because only the first is checked as primary.
std::string screenInfoError(const std::string& info) {
  size_t i = 0;
  int screens = 0;
  while (i < info.size()) {
    char c = info[i];
    if (isspace(static_cast<unsigned char>(c)) || (c == ',' && screens > 0)) {
      i++;
      continue;
    }
    if (c != '{') return "Invalid screen info: " + info.substr(i);
    size_t close = info.find('}', i);
    if (close == std::string::npos) return "Invalid screen info: " + info.substr(i);
    std::string err = screenError(info.substr(i + 1, close - i - 1), screens == 0);
    if (!err.empty()) return err;
    screens++;
    i = close + 1;
  }
  return screens == 0 ? "Missing screen info." : "";
}

// Headless targets that fail this test are turned into file URLs, and the windowed start drops
// them, so a change here alters how plain paths are treated.
bool isValidUrl(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 0; i < colon; i++) {
    if (!isSchemeChar(text[i])) return false;
  }
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string rest = text.substr(colon + 1);
  // The explicit length 5 keeps the NUL in the search set; without it the string would end before
  // that byte. Only data URLs may hold raw blanks.
  if (rest.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos && scheme != "data") return false;
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    if (rest.rfind("//", 0) != 0) return false;
    std::string host = rest.substr(
        2, rest.find_first_of("/?#", 2) == std::string::npos ? std::string::npos : rest.find_first_of("/?#", 2) - 2);
    // User info is cut at the last at sign: "//user@host:80/p" leaves "host:80", which passes,
    // while "//:80" has no host name and fails.
    size_t at = host.rfind('@');
    if (at != std::string::npos) host = host.substr(at + 1);
    if (host.empty() || host[0] == ':') return false;
    return true;
  }
  if (scheme == "file") return rest.rfind("//", 0) == 0 || rest.rfind("/", 0) == 0;
  return !rest.empty();
}

// Looks only at presence, not values. When several are given, one page load serves them in turn:
// DOM dump, screenshot, then PDF.
bool hasHeadlessCommand(const CommandLine& cl) {
  return cl.has("dump-dom") || cl.has("print-to-pdf") || cl.has("screenshot");
}

std::string ensureDirectoryExists(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    fs::create_directories(path, ec);
    // The folder test is repeated instead of trusting the result of the creation call, so a folder
    // that exists by now counts however it came about.
    if (!fs::is_directory(path, ec)) {
      logError("Could not create directory " + path);
      return "";
    }
  }
  if (!path.empty() && path[0] == '/') return path;
  // canonical needs an existing path, so it must follow the creation. It also resolves links,
  // whereas an absolute path is returned above as given.
  fs::path abs = fs::canonical(path, ec);
  if (ec) {
    logError("Invalid directory path " + path);
    return "";
  }
  return abs.string();
}

bool handleCommandLineSwitches(CommandLine& cl, HeadlessBrowserOptions& o) {
  if (cl.has("deterministic-mode")) {
    if (cl.has("site-per-process")) {
      return fail("Deterministic mode is not compatible with --site-per-process switch.");
    }
    // These are added before the next block runs, so deterministic mode also turns on frame
    // control in the options. A switch already given keeps its value.
    for (const char* s : {"enable-begin-frame-control", "run-all-compositor-stages-before-draw",
                          "disable-new-content-rendering-timeout", "disable-image-animation-resync",
                          "disable-threaded-animation", "disable-checker-imaging"}) {
      if (!cl.has(s)) cl.set(s);
    }
  }
  if (cl.has("enable-begin-frame-control")) {
    if (cl.has("site-per-process")) return fail("Frame control is not compatible with --site-per-process switch.");
    o.enableBeginFrameControl = true;
  }
  if (cl.has("remote-debugging-port")) {
    std::string v = cl.value("remote-debugging-port");
    auto port = toInt(v);
    // Port 0 is accepted. The plus sign is refused here because toInt lets it through; reading
    // v[0] is fine since a parsed number means the text is not empty.
    if (!port || *port < 0 || *port > 65535 || v[0] == '+') return fail("Invalid devtools server port: " + v);
    o.devtoolsPort = static_cast<int>(*port);
  }
  if (cl.has("remote-debugging-pipe")) o.devtoolsPipeEnabled = true;
  // A PAC URL wins: the proxy server and its bypass list are then not read.
  if (cl.has("proxy-pac-url")) {
    std::string v = cl.value("proxy-pac-url");
    if (!isValidUrl(v)) return fail("Invalid PAC script URL: " + v);
    o.proxyConfig = ProxyConfig{v, "", ""};
  } else if (cl.has("proxy-server")) {
    o.proxyConfig = ProxyConfig{"", cl.value("proxy-server"), cl.value("proxy-bypass-list")};
  }
  if (cl.has("user-data-dir")) {
    std::string dir = ensureDirectoryExists(cl.value("user-data-dir"));
    if (dir.empty()) return false;
    o.userDataDir = dir;
    // Naming a profile folder ends the default incognito mode unless that switch is given too.
    if (!cl.has("incognito")) o.incognitoMode = false;
  }
  if (cl.has("disk-cache-dir")) {
    std::string dir = ensureDirectoryExists(cl.value("disk-cache-dir"));
    if (dir.empty()) return false;
    o.diskCacheDir = dir;
  }
  if (cl.has("window-size")) {
    std::string v = cl.value("window-size");
    std::vector<std::string> pieces;
    // Empty pieces are dropped after trimming, so "800, 600" and "800x600" both give 800 and 600.
    // A piece count other than two leaves both numbers unset and is refused below.
    for (const std::string& p : splitAny(v, "x,")) {
      std::string t = trim(p);
      if (!t.empty()) pieces.push_back(t);
    }
    std::optional<long long> w, h;
    if (pieces.size() == 2) w = toInt(pieces[0]), h = toInt(pieces[1]);
    // The upper bound keeps the casts to int exact; zero is allowed.
    if (!w || !h || *w < 0 || *h < 0 || *w > INT32_MAX || *h > INT32_MAX) return fail("Malformed window size: " + v);
    o.windowWidth = static_cast<int>(*w);
    o.windowHeight = static_cast<int>(*h);
  }
  if (cl.has("screen-info")) {
    std::string v = cl.value("screen-info");
    std::string err = screenInfoError(v);
    if (!err.empty()) return fail(err);
    o.screenInfoSpec = v;
  }
  if (cl.has("user-agent")) {
    std::string v = cl.value("user-agent");
    // A user agent holding NUL, CR or LF is skipped without an error, and the option stays empty.
    if (v.find_first_of(std::string("\0\r\n", 3)) == std::string::npos) o.userAgent = v;
  }
  if (cl.has("accept-lang")) o.acceptLanguage = cl.value("accept-lang");
  if (cl.has("font-render-hinting")) {
    std::string v = cl.value("font-render-hinting");
    if (v == "none") o.fontRenderHinting = 0;
    else if (v == "slight") o.fontRenderHinting = 1;
    else if (v == "medium") o.fontRenderHinting = 2;
    else if (v == "full") o.fontRenderHinting = 3;
    else return fail("Unknown font-render-hinting parameter value");
  }
  if (cl.has("block-new-web-contents")) o.blockNewWebContents = true;
  // The headless start sets this switch itself for a command before calling here, so the option
  // follows without a special case.
  if (cl.has("disable-lazy-loading")) o.lazyLoadEnabled = false;
  if (cl.has("force-new-browsing-instance")) o.forceNewBrowsingInstance = true;
  return true;
}

}  // namespace torvane::shell
