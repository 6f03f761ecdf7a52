// The development signaling server: issues support codes to agents, lets
// technicians join by code, and relays the protocol between them.
//
// Technician side (our own, small): connect to /ws/tech and send
//   {"type":"join","data":{"code":"123456789","name":"Ana","role":"view"|"control"}}
// then expect, in order as they happen:
//   {"type":"waiting"}                      the agent's user is being asked
//   {"type":"accepted","data":{"role":..,"id":..}}
//                                           or {"type":"refused"} (connection closes); id is
//                                           this technician's id in "participants". The
//                                           role may be "view" where "control" was asked
//                                           for: see "offer"
//   {"type":"offer","data":{"sdp":{...}}}   for the first accepted technician only:
//                                           one agent connection carries one WebRTC call,
//                                           so one technician at a time sees the picture.
//                                           Once that technician has left, those still
//                                           there (or the next one to join) wait while the
//                                           agent reconnects with a fresh offer, and are
//                                           asked for again on the new connection. The call
//                                           carries the input channels, so only the
//                                           technician who holds it ever controls: a
//                                           request for control while another holds the
//                                           call is refused with an error without asking
//                                           the user, and one that the user allows after
//                                           another took the call meanwhile is let in to
//                                           view
//   {"type":"waiting","data":{"code":"newCall"}}
//                                           once let in: the technician who had the
//                                           picture has left, and the agent reconnects
//                                           to give it to those still there; they are
//                                           asked for again (same id, the role first
//                                           asked for), and the first let in gets the
//                                           new "offer"
//   {"type":"noPicture","data":{"code":"heldByOther"}}
//                                           instead of "offer": another technician holds
//                                           the call and the picture with it
//   {"type":"monitors","data":{...}}        relayed from the agent
//   {"type":"participants","data":{...}}    who watches and who controls
//   {"type":"revoked"}                      the user took control away (now a viewer)
//   {"type":"ended","data":{"reason":..}}   "user": the user ended the assistance;
//                                           "agent": the agent left (it may come back with
//                                           the same code); the connection closes
// and send at any time:
//   {"type":"answer","data":{"sdp":{...}}}  the answer to the offer (the holder of the
//                                           call only); the agent gets it with "techId",
//                                           the sender's id, added to the data
//   {"type":"selectMonitor","data":{"id":N}}
//                                           the controller only, or with nobody
//                                           controlling, the holder of the call
//   {"type":"cancel"}                       withdraw a pending request
// Errors come as {"type":"error","data":{"code":"...","message":"..."}} and
// close the connection; "code" is what a program branches on, "message" is
// for the person. When waiting may help (too many attempts, a refusal a
// short while ago), "retryAfter" says how many seconds. Codes: "badRequest",
// "unknownCode", "tooManyAttempts", "agentFull", "tooManyRequests",
// "nameTaken", "alreadyWaiting", "controlTaken", "noAnswer", "alreadyAsked",
// "badAnswer", "answerTooLarge", "refusedRecently" (the user said no to this
// address or name at that computer: not again so soon), "newCodeNeeded"
// (while waiting: the computer came back as another run of the agent, or
// another program, and shows a new code that the user must give); to
// agents "noCodes", "tooManyAgents", "notTheSameAgent" (back for a code, its
// offer did not prove it is the agent that held it: register again for a
// new code).
//
// Names are cut to a few dozen characters, without control, line-break,
// bidirectional-override or default-ignorable characters or « ». A name that
// may be taken for that of a technician already at the agent ("Ana" and
// "Аna" with a Cyrillic А; "Hugo" and a full-width "Hugo") is refused.
// Nothing bigger than the agent reads in one message is relayed to it: an
// "answer" that would be is refused to its sender with an error.
//
// What a server holds back (see Limits): wrong codes per client address and
// per network, questions waiting on the user's screen, requests per client
// address, clients the user refused (for a growing time, at that agent),
// technicians per agent, codes per address and in all. A code stays
// reserved for a while after its agent has gone, for the same computer and
// user coming back from the same address; then it is free again. Whoever
// comes back for it is told the code, and gets its waiting technicians only
// once its offer carries the DTLS fingerprints of the agent that held it
// (one agent process keeps one certificate). The server compares text: an
// impostor that copies the fingerprint's text passes here, and then fails
// DTLS with every technician's browser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "server_limits.h"
#include "wsock/wsock.h"

namespace signalserver {

struct Config {
  std::vector<protocol::ICEServer> iceServers;
  // The first code handed out; later ones are random. Empty: random.
  std::string firstCode;
  Limits limits;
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

}  // namespace signalserver
