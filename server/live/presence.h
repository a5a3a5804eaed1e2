#pragma once
// Presence: who is looking at a place right now and where in it, one record per
// session, listed only for sessions with a live stream.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/hashes.h"

namespace torvane {

struct HereAt {
  std::string agent;  // the agent's name when the session is an agent's seat
  std::string chat;   // the chat the agent works for
  std::string at;     // where in the place the session is
  nlohmann::ordered_json sel;         // the selected points; null when none
  std::optional<std::string> hover;   // absent: no pointer over the page; "" is a pointer over nothing named
  double fx = 0, fy = 0;
  std::string doing;
};

struct HereRow {
  std::string id;   // shortHash of the session, 6 bytes
  std::string who;
  HereAt here;
};

// A record from JSON; what does not decode is left empty.
HereAt decodeHereAt(std::string_view text);
// The record's fields, each left out when empty, in their declared order.
void addHereFields(nlohmann::ordered_json& out, const HereAt& h);
nlohmann::ordered_json hereJSON(const HereAt& h);
nlohmann::ordered_json rowJSON(const HereRow& row);
nlohmann::ordered_json rowsJSON(const std::vector<HereRow>& rows);

// The key's rows, one per session with a live stream, sorted by id.
std::vector<HereRow> here(const std::string& key);

// Stores a session's record and spreads it. folder is the local place's folder on
// the machine (the record then also goes to the service); "" on the service.
void setHere(const std::string& folder, const std::string& key, const std::string& session, std::string_view text);

// The key's `presence` notice to its own subscribers.
void broadcastHere(const std::string& key);
// The place's `here` notice on its owner's account stream, to those who may see it.
void showHere(const std::string& placeID);

// The address under which a key is shown.
std::string addressOf(const std::string& key);

}  // namespace torvane
