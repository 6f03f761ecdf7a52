// The technician's side of the development server's protocol (the agent's
// side is in messages.h), and the error codes the server gives either side.
// The technician's page is the other reader of these names: a code here
// changes only together with tools/technician/call.js and app.js (which
// has a text for each error code it explains itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace protocol {

// Message type names, besides those the agent's side shares ("offer",
// "answer", "monitors", "selectMonitor", "participants").
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNoPicture = "noPicture";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kError = "error";

struct Join {
  std::string Code;
  std::string Name;
  std::string Role;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("code", &Join::Code), F("name", &Join::Name), F("role", &Join::Role));
  }
};

struct Accepted {
  std::string Role;
  std::string ID;  // the technician's id, as "participants" names it
  static constexpr auto jsonFields() {
    return std::make_tuple(F("role", &Accepted::Role), F("id", &Accepted::ID));
  }
};

// Why a technician let in has no picture ("noPicture"), or waits again
// ("waiting").
struct Why {
  std::string Code;
  static constexpr auto jsonFields() { return std::make_tuple(F("code", &Why::Code)); }
};
inline constexpr std::string_view kNewCall = "newCall";          // waiting: the agent reconnects
inline constexpr std::string_view kHeldByOther = "heldByOther";  // noPicture

struct Ended {
  std::string Reason;  // kByUser: the user ended the assistance; kByAgent: the agent went away
  static constexpr auto jsonFields() { return std::make_tuple(F("reason", &Ended::Reason)); }
};
inline constexpr std::string_view kByUser = "user";
inline constexpr std::string_view kByAgent = "agent";

// An error: a code that pages and programs branch on, and the words for the
// person in front of them. The connection closes after it.
struct ServerError {
  std::string Code;
  std::string Message;
  int64_t RetryAfter = 0;  // seconds, when waiting may help
  static constexpr auto jsonFields() {
    return std::make_tuple(F("code", &ServerError::Code), F("message", &ServerError::Message),
                           F("retryAfter", &ServerError::RetryAfter, OmitEmpty));
  }
};

// ServerError codes.
namespace errors {
// To either side.
inline constexpr std::string_view kBadRequest = "badRequest";
// To technicians.
inline constexpr std::string_view kUnknownCode = "unknownCode";
inline constexpr std::string_view kTooManyAttempts = "tooManyAttempts";
inline constexpr std::string_view kAgentFull = "agentFull";
inline constexpr std::string_view kTooManyRequests = "tooManyRequests";
inline constexpr std::string_view kNameTaken = "nameTaken";
inline constexpr std::string_view kAlreadyWaiting = "alreadyWaiting";
inline constexpr std::string_view kControlTaken = "controlTaken";
inline constexpr std::string_view kNoAnswer = "noAnswer";
inline constexpr std::string_view kAlreadyAsked = "alreadyAsked";
inline constexpr std::string_view kBadAnswer = "badAnswer";
inline constexpr std::string_view kAnswerTooLarge = "answerTooLarge";
// The user of that computer said no a short while ago to a request from this
// client address or under this name (or one that looks like it); with
// "retryAfter", which grows with each refusal there.
inline constexpr std::string_view kRefusedRecently = "refusedRecently";
// The computer came back to the server as another run of the agent (or
// another program) that could not prove it is the one that held the code:
// it shows a new code now, which its user must give the technician again.
inline constexpr std::string_view kNewCodeNeeded = "newCodeNeeded";
// To agents.
inline constexpr std::string_view kNoCodes = "noCodes";
inline constexpr std::string_view kTooManyAgents = "tooManyAgents";
// This connection came back for a code but its offer did not carry the DTLS
// fingerprint of the agent that held the code (or no offer came in time):
// it is not given that code, and registers again for a new one.
inline constexpr std::string_view kNotTheSameAgent = "notTheSameAgent";
}  // namespace errors

}  // namespace protocol
