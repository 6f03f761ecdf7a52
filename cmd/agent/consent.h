// Consent and status: the back end that asks the local user, the status
// texts, and the session's handlers for "participants" and "accessRequest"
// with the watchers that carry the user's decisions to the server.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "protocol/messages.h"

namespace cmd::agent {

// How the local user is asked and kept informed. Every operation may be
// called from any task.
class consenter {
 public:
  virtual ~consenter() = default;
  // Blocks until the user answers whether the technician may watch
  // (viewOnly) or control; true means allowed.
  virtual bool Confirm(bool viewOnly, const std::string& techName) = 0;
  // One notification each time the user takes control away.
  virtual base::Queue<base::Empty> Revoked() = 0;
  virtual void SetControlled(bool controlled) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // Raised once when the user ends the assistance.
  virtual base::Signal Terminated() = 0;
};

// Unattended mode: every request is allowed at once and logged.
class autoConsent final : public consenter {
 public:
  bool Confirm(bool viewOnly, const std::string& techName) override;
  base::Queue<base::Empty> Revoked() override { return revoked_; }
  void SetControlled(bool) override {}
  void SetStatus(const std::string& text) override;
  base::Signal Terminated() override { return never_; }

 private:
  base::Queue<base::Empty> revoked_{1};  // never delivers
  base::Signal never_;                   // never raised
};

using participants = std::vector<protocol::ParticipantInfo>;

// A technician's name as it may reach the user and the log. Names come from
// whoever has the support code, and the texts put them between « and »
// beside the agent's own words: a name must not be able to close those
// quotes, break lines, reorder or hide text, or push the question out of
// sight. So control, line-break, bidirectional-formatting and zero-width
// characters and the guillemets are dropped, runs of spaces become one,
// and a name longer than kMaxNameChars characters is cut there and ends
// with "…".
constexpr size_t kMaxNameChars = 64;
std::string displayName(std::string_view name);

std::string waitingStatus(const std::string& code);
std::string viewersLine(const participants& viewers);
std::string participantsStatus(const std::string& code,
                               const std::optional<protocol::ParticipantInfo>& controller,
                               const participants& viewers);
void logParticipants(const std::optional<protocol::ParticipantInfo>& controller,
                     const participants& viewers);

}  // namespace cmd::agent
