// The development signaling server: issues support codes to agents, lets
// technicians join by code, and relays the protocol between them.
//
// Technician side (our own, small): connect to /ws/tech and send
//   {"type":"join","data":{"code":"123456","name":"Ana","role":"view"|"control"}}
// then expect, in order as they happen:
//   {"type":"waiting"}                      the agent's user is being asked
//   {"type":"accepted","data":{"role":..,"id":..}}
//                                           or {"type":"refused"} (connection closes); id is
//                                           this technician's id in "participants"
//   {"type":"offer","data":{"sdp":{...}}}   for the first accepted technician only:
//                                           one agent connection carries one WebRTC call.
//                                           Once that technician has left, the next one
//                                           to join stays "waiting" while the agent
//                                           reconnects with a fresh offer, and is asked
//                                           for again on the new connection
//   {"type":"monitors","data":{...}}        relayed from the agent
//   {"type":"participants","data":{...}}    who watches and who controls
//   {"type":"revoked"}                      the user took control away (now a viewer)
//   {"type":"ended","data":{"reason":..}}   "user": the user ended the assistance;
//                                           "agent": the agent left (it may come back with
//                                           the same code); the connection closes
// and send at any time:
//   {"type":"answer","data":{"sdp":{...}}}  the answer to the offer
//   {"type":"selectMonitor","data":{"id":N}}
//   {"type":"cancel"}                       withdraw a pending request
// Errors come as {"type":"error","data":{"message":"..."}} and close the
// connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "wsock/wsock.h"

namespace signalserver {

struct Config {
  std::vector<protocol::ICEServer> iceServers;
  // The first code handed out; later ones are random. Empty: random.
  std::string firstCode;
};

class Hub {
 public:
  explicit Hub(Config cfg);
  ~Hub();
  // Serves one WebSocket connection until it closes.
  void Serve(wsock::Conn& conn, const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Static files of the technician page from a folder: a path from the root
// ("origin form"), percent escapes decoded, naming a regular file that is
// inside the folder once every link is followed; no hidden files.
wsock::HttpResponse ServeFile(const std::string& root, const std::string& target);

}  // namespace signalserver
