#pragma once
// The hand: a line for the window from the command line or the voice, run in the site in front when there is one,
// else handed over a stream to the app page, whose answer comes back to the caller as plain words, with the
// window's picture saved as a file when the line looked.
#include <string>
#include <vector>

#include "base/http/request.h"

namespace torvane {

// POST /hand: runs a hand line and answers its words.
void handAsk(ResponseWriter& w, Request& r);
// GET /hand?w=NAME: the stream of asks for the app page NAME.
void handReach(ResponseWriter& w, Request& r);
// POST /hand/front: the app page that has focus names itself.
void handFront(ResponseWriter& w, Request& r);
// POST /hand/{id}: the app page's answer to an ask.
void handAnswer(ResponseWriter& w, Request& r);
// GET /hand/site: what the site in front links to, as JSON; 204 when the app is in front.
void handSite(ResponseWriter& w, Request& r);

// Answers a hand answer ({"text", "image"}) as words: the saved picture named first, then the text.
void handSaid(ResponseWriter& w, const std::string& id, const std::string& answer);
// Saves the picture of a base64 data URL in the picture folder, keeping the folder small; its path, "" when there
// is no picture.
std::string lookFile(const std::string& id, const std::string& dataURL);
// "zull-looks" in TMPDIR, or in /tmp.
std::string lookFolder();
// For the tests: the names the app pages' streams are kept under, and how many streams are being served.
std::vector<std::string> handPages();
int handStreams();

}  // namespace torvane
