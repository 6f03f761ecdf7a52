// Consent and status: the back end that asks the local user, the status
// texts, and the session's handlers for "participants" and "accessRequest"
// with the watchers that carry the user's decisions to the server.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "protocol/messages.h"

namespace cmd::agent {

// How the local user is asked and kept informed. Every operation may be
// called from any task.
class Consenter {
 public:
  virtual ~Consenter() = default;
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

// The back end as the sessions see it. While a question is on the user's
// screen, the technician in control must not be able to answer it with the
// mouse or keyboard the agent injects for them (a click on "Sí" would let
// another technician in): the watchers (each session's input gate) are told
// to hold input from the moment the first question opens until the last one
// is answered, and the status says so while somebody controls.
class GuardedConsent final : public Consenter {
 public:
  explicit GuardedConsent(Consenter& inner) : inner_(inner) {}
  bool Confirm(bool viewOnly, const std::string& techName) override;
  base::Queue<base::Empty> Revoked() override { return inner_.Revoked(); }
  void SetControlled(bool controlled) override;
  void SetStatus(const std::string& text) override;
  base::Signal Terminated() override { return inner_.Terminated(); }

  // hold(true) when a question opens, hold(false) when none is left open;
  // called at once with the present state. Returns a token for Unwatch.
  using HoldFunc = std::function<void(bool)>;
  int Watch(HoldFunc hold);
  void Unwatch(int token);

 private:
  void showLocked();

  Consenter& inner_;
  std::mutex mu_;
  int open_ = 0;  // questions on screen
  bool controlled_ = false;
  std::string status_;
  std::string shown_;
  int nextToken_ = 0;
  std::vector<std::pair<int, HoldFunc>> watchers_;
};

// The status line added while input is held for a question.
inline constexpr const char* kHeldForQuestion =
    "\n\nEl control remoto está en pausa mientras respondes.";

// Unattended mode: every request is allowed at once and logged.
class AutoConsent final : public Consenter {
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

using ParticipantList = std::vector<protocol::ParticipantInfo>;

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

// The name as the user is shown it: displayName, and when it mixes writing
// systems ("Аna" with a Cyrillic А passes for "Ana"), a note that says so.
inline constexpr const char* kMixedScripts = " (ojo: mezcla letras de varios alfabetos)";
std::string shownName(std::string_view name);

using Now = std::function<base::Clock::time_point()>;

// What the local user said on one connection: who may watch and who may
// control. The server's account of who is there ("participants") counts
// only for the technicians the user let in here, matched by the id and the
// name of the question they were asked about; nobody else is shown,
// streamed to or obeyed, whatever the server says. Every operation may be
// called from any task.
class ConsentBook {
 public:
  explicit ConsentBook(Now now = base::Clock::now) : now_(std::move(now)) {}

  // The user's answer to one request (the automatic answer counts as one).
  // A No holds that technician back (HeldBack) for kFirstHoldBack, twice as
  // long after each further No.
  void Answer(const protocol::AccessRequest& req, bool allowed);
  // The user took control away from whoever controls now, by this id: only
  // a new question gives it back, whatever id or name the server then puts
  // on them. They may still watch.
  void TakeControl(const std::string& id);

  // How long a technician the user refused here (by id or by name as shown)
  // is still held back: their requests are answered No without a question
  // meanwhile. Zero when they may be asked.
  base::Duration HeldBack(const protocol::AccessRequest& req) const;
  // Whether this request is the first held back since its hold began, to
  // log each hold once.
  bool FirstHeldBack(const protocol::AccessRequest& req);

  struct Admitted {
    std::optional<protocol::ParticipantInfo> controller;
    ParticipantList viewers;  // a controller allowed only to watch is one of them
  };
  // The participants the user allowed, names as shown. Those the user never
  // allowed are logged, once each per connection.
  Admitted Admit(const protocol::Participants& p);

 private:
  struct Entry {
    std::string id;
    std::string name;  // as shown to the user
    bool control = false;
  };
  const Entry* findLocked(const protocol::ParticipantInfo& p) const;
  struct Hold {
    base::Clock::time_point until;
    base::Duration last{};  // the length of the latest hold
    bool logged = false;
  };
  // The holds that apply to a request: its id's and its shown name's.
  std::vector<Hold*> holdsLocked(const protocol::AccessRequest& req) const;

  Now now_;
  mutable std::mutex mu_;
  std::vector<Entry> allowed_;
  std::set<std::pair<std::string, std::string>> logged_;
  // The controller as last admitted: the revoke takes control from the
  // person the user saw named, under whatever id the entry was recorded.
  std::string controllerId_, controllerName_;
  // Marked as logged from const look-ups too.
  mutable std::map<std::string, Hold> holdById_, holdByName_;
};

// A No from the user keeps asking that technician again for this long at
// first: long enough that a page retrying at once does not put the question
// straight back on the screen, short enough that someone refused by mistake
// can ask again before giving up. Each further No doubles it, up to the last.
inline constexpr base::Duration kFirstHoldBack = std::chrono::seconds(30);
inline constexpr base::Duration kLongestHoldBack = std::chrono::minutes(16);

// How many questions may reach the user's screen, whatever the server
// sends: kQuestionBurst at once (two technicians asking to watch and to
// control), then one every kQuestionEvery, and never more than
// kMaxOpenQuestions open together. Past that, requests are answered No
// without a question. A real visit asks a handful of times an hour; a
// server that asks more is not acting for a technician the user called.
// Someone the user let in before is asked again without counting toward
// the rate (a visit whose connection comes and goes asks again each time),
// but within the open limit.
inline constexpr int kQuestionBurst = 5;
inline constexpr base::Duration kQuestionEvery = std::chrono::seconds(10);
inline constexpr int kMaxOpenQuestions = 3;

// The budget of questions of one process, across connections. Every
// operation may be called from any task.
class QuestionBudget {
 public:
  explicit QuestionBudget(Now now = base::Clock::now) : now_(std::move(now)) {}
  // Takes one question about this technician (the name as shown) from the
  // budget; false when it may not be asked now.
  bool Take(const std::string& shown);
  // The question taken for them has been answered.
  void Answered(const std::string& shown, bool allowed);
  // Whether the refusal just made is the first since the budget last gave
  // a question, to log each spell of refusals once.
  bool FirstRefusal();

 private:
  Now now_;
  std::mutex mu_;
  double tokens_ = kQuestionBurst;
  std::optional<base::Clock::time_point> last_;
  int open_ = 0;
  std::set<std::string> allowed_;
  bool refusing_ = false;
};

// Whether a support code from the server can be shown as one: letters,
// digits, and single spaces or hyphens between them, at most kMaxCodeChars.
// Anything else (line breaks, quotes, text that would pass for the agent's
// own) is not shown.
constexpr size_t kMaxCodeChars = 32;
bool looksLikeCode(std::string_view code);
inline constexpr const char* kNoValidCode =
    "Conectado, pero el servidor no ha dado un código de soporte válido.\n\nEsperando a que un "
    "técnico se conecte…";

std::string waitingStatus(const std::string& code);
std::string viewersLine(const ParticipantList& viewers);
std::string participantsStatus(const std::string& code,
                               const std::optional<protocol::ParticipantInfo>& controller,
                               const ParticipantList& viewers);
void logParticipants(const std::optional<protocol::ParticipantInfo>& controller,
                     const ParticipantList& viewers);

}  // namespace cmd::agent
