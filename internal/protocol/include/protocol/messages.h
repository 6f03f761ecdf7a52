// The signaling messages exchanged with the support server, and the remote
// input record that arrives on the data channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace protocol {

using base::json::F;
using base::json::OmitEmpty;
using base::json::Raw;

struct Envelope {
  std::string Type;
  Raw Data;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("type", &Envelope::Type), F("data", &Envelope::Data, OmitEmpty));
  }
};

struct Register {
  std::string Name;
  std::string User;
  std::string OS;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("name", &Register::Name), F("user", &Register::User, OmitEmpty),
                           F("os", &Register::OS));
  }
};

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("urls", &ICEServer::URLs),
                           F("username", &ICEServer::Username, OmitEmpty),
                           F("credential", &ICEServer::Credential, OmitEmpty));
  }
};

struct Registered {
  std::string SessionID;
  std::string Code;
  std::vector<ICEServer> ICEServers;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("sessionId", &Registered::SessionID), F("code", &Registered::Code),
                           F("iceServers", &Registered::ICEServers, OmitEmpty));
  }
};

struct ParticipantInfo {
  std::string ID;
  std::string Name;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("id", &ParticipantInfo::ID), F("name", &ParticipantInfo::Name));
  }
};

struct Participants {
  std::string SessionID;
  std::optional<ParticipantInfo> Controller;
  std::vector<ParticipantInfo> Viewers;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("sessionId", &Participants::SessionID),
                           F("controller", &Participants::Controller, OmitEmpty),
                           F("viewers", &Participants::Viewers));
  }
};

struct AccessRequest {
  std::string RequestID;
  std::string TechID;
  std::string TechName;
  std::string Role;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        F("requestId", &AccessRequest::RequestID), F("techId", &AccessRequest::TechID),
        F("techName", &AccessRequest::TechName), F("role", &AccessRequest::Role));
  }
};

struct AccessResponse {
  std::string RequestID;
  bool Accept = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("requestId", &AccessResponse::RequestID),
                           F("accept", &AccessResponse::Accept));
  }
};

struct SelectMonitor {
  std::string SessionID;
  int64_t ID = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("sessionId", &SelectMonitor::SessionID, OmitEmpty),
                           F("id", &SelectMonitor::ID));
  }
};

struct Monitor {
  int64_t ID = 0;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Primary = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("id", &Monitor::ID), F("x", &Monitor::X), F("y", &Monitor::Y),
                           F("width", &Monitor::Width), F("height", &Monitor::Height),
                           F("primary", &Monitor::Primary, OmitEmpty));
  }
};

struct Monitors {
  std::string SessionID;
  std::vector<Monitor> Monitors;  // always written, [] when none could be read
  int64_t Current = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("sessionId", &Monitors::SessionID, OmitEmpty),
                           F("monitors", &Monitors::Monitors), F("current", &Monitors::Current));
  }
};

struct Signal {
  std::string SessionID;
  std::string Role;
  Raw SDP;
  Raw Candidate;
  // On an answer: the id ("participants" names technicians by it) of the
  // technician whose browser answered, when the server says so. The call's
  // input channels come from that browser alone, so only that technician's
  // control lets them through. Never written by the agent.
  std::string TechID;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("sessionId", &Signal::SessionID, OmitEmpty),
                           F("role", &Signal::Role, OmitEmpty), F("sdp", &Signal::SDP, OmitEmpty),
                           F("candidate", &Signal::Candidate, OmitEmpty),
                           F("techId", &Signal::TechID, OmitEmpty));
  }
};

// The standard JSON form of a WebRTC session description.
struct SessionDescription {
  std::string Type;
  std::string SDP;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("type", &SessionDescription::Type),
                           F("sdp", &SessionDescription::SDP));
  }
};

// The payload of "revokeControl" and "endSession": an empty object.
struct EmptyPayload {
  static constexpr auto jsonFields() { return std::tuple<>(); }
};

// One remote input event, as the technician's page sends it on a data channel.
struct Input {
  std::string T;
  double X = 0;
  double Y = 0;
  int64_t B = 0;
  double DX = 0;
  double DY = 0;
  bool Down = false;
  std::string Code;
  uint32_t Seq = 0;
  uint32_t Src = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("t", &Input::T), F("x", &Input::X, OmitEmpty),
                           F("y", &Input::Y, OmitEmpty), F("b", &Input::B, OmitEmpty),
                           F("dx", &Input::DX, OmitEmpty), F("dy", &Input::DY, OmitEmpty),
                           F("d", &Input::Down, OmitEmpty), F("code", &Input::Code, OmitEmpty),
                           F("s", &Input::Seq, OmitEmpty), F("k", &Input::Src, OmitEmpty));
  }
};

// Message type names.
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kMonitors = "monitors";
inline constexpr std::string_view kSelectMonitor = "selectMonitor";
inline constexpr std::string_view kParticipants = "participants";
inline constexpr std::string_view kAccessRequest = "accessRequest";
inline constexpr std::string_view kAccessCancel = "accessCancel";
inline constexpr std::string_view kAccessResponse = "accessResponse";
inline constexpr std::string_view kRevokeControl = "revokeControl";
inline constexpr std::string_view kEndSession = "endSession";

// An envelope of the given type whose data is the payload's JSON.
template <class T>
base::Result<Envelope> Encode(std::string_view type, const T& payload) {
  auto data = base::json::Marshal(payload);
  if (!data) return base::Fail(data.error());
  return Envelope{std::string(type), Raw{std::move(*data)}};
}

// The text of one WebSocket message: the envelope's JSON and a line feed.
base::Result<std::string> WireText(const Envelope& env);

// Reads one WebSocket message as exactly one envelope (surrounding white
// space allowed).
base::Result<Envelope> ReadEnvelope(std::string_view text);

// Decodes an envelope's data into a payload record. Fields that do not
// decode stay empty and the error says so; callers that ignore bad payloads
// test the result. A message without "data" has no payload to decode (a
// "data" of null is an empty one).
template <class T>
base::Status Decode(const Envelope& env, T& out) {
  if (env.Data.empty()) return base::Fail(base::Error("json: unexpected end of JSON input"));
  return base::json::Unmarshal(env.Data.text, out);
}

}  // namespace protocol
