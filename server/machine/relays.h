#pragma once
// The machine's relays of the service's event streams: each local account follows its account's stream for its
// whole life, and a local place's stream is relayed while somebody on the machine watches it, each watcher shown as
// present on the service. What the service says of the relayed kinds is logged again under the local key.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/task/task.h"
#include "keeper/local_accounts.h"

namespace torvane {

// One event of a followed stream: its type and the whole JSON text.
using CloudEvent = std::function<void(const std::string& type, const std::string& json)>;

// Follows the event stream at the path below the folder's base on the service until the context ends, opening it
// again 5 s after every end or failure and asking for what came after the last event it saw. onOpen (may be
// null) runs each time an answer of 200 came; onClose (may be null) each time such an answer ended.
void cloudEvents(const Context& ctx, const std::string& folder, const std::string& path,
                 const std::function<void()>& onOpen, const CloudEvent& onEvent,
                 const std::function<void()>& onClose = nullptr);

// With a session: holds the session's presence stream on the service open, which shows it there. Without one:
// relays the folder's own stream for the key, pulling pushes in, waking the agent for new chat messages of an
// account folder and following its listing's changes. Runs until the context ends.
void relayCloudStream(const Context& ctx, const std::string& key, const std::string& session,
                      const std::string& folder);

// A share of the key's bridge for a local stream of the folder (session "" for a stream without one): the first
// share of a key starts its relay, the first of a session its presence stream. Answers the release, to be
// called once. A folder that belongs to no registered local account relays nothing.
std::function<void()> bridgeAcquire(const std::string& folder, const std::string& key, const std::string& session);
// How many shares of the key's bridge the session holds.
int bridgeHolders(const std::string& key, const std::string& session);
// How many relay tasks follow a stream of the service now: account relays, place relays and presence streams.
int relaysRunning();

// Wakes the agent for the chat's messages on the service stamped at or after the start.
void cloudSaid(const LocalAccount& account, const std::string& chat, std::chrono::system_clock::time_point start);

// Follows the account's stream for the rest of the process, once the machine is first signed in. Run it as a
// task.
void relayAccount(const std::string& id, const std::string& folder);

// Whether this machine's relay of the key's stream from the service is open now.
bool relayOpen(const std::string& key);
// Presence on the machine: relayed keys keep their own notices, and local places' records go to the service.
// The machine server installs it as it starts.
void makeHereRelay();

}  // namespace torvane
