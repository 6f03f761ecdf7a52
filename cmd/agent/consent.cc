/*
 * Relays questions and status texts to whoever answers for the local user, and decides which
 * answers still count. ConsentBook passes names from requests and participant lists through
 * shownName and keys answers and holds by the result, so later lists from the server are matched
 * on what the user actually saw. QuestionBudget separately limits how many questions are open and
 * how fast new ones come. GuardedConsent, ConsentBook and QuestionBudget each guard their state
 * with their own mutex, and helpers ending in Locked expect it to be held already.
 */
#include "consent.h"

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "platform.h"

namespace cmd::agent {

bool AutoConsent::Confirm(bool viewOnly, const std::string& techName) {
  base::Logf("consentimiento automático: {} puede {}", base::Quote(techName),
             viewOnly ? "ver" : "controlar");
  return true;
}

void AutoConsent::SetStatus(const std::string& text) {
  base::Logf("[estado] {}", text);
}

// The mutex is released while the inner back end blocks, so other questions can open and statuses
// can change meanwhile. Only the steps from 0 to 1 and from 1 to 0 open questions reach the
// watchers: with two overlapping questions, answering the first leaves input held.
bool GuardedConsent::Confirm(bool viewOnly, const std::string& techName) {
  {
    std::lock_guard lock(mu_);
    if (open_++ == 0) {
      for (auto& w : watchers_) w.second(true);
      showLocked();
    }
  }
  bool allowed = inner_.Confirm(viewOnly, techName);
  std::lock_guard lock(mu_);
  if (--open_ == 0) {
    for (auto& w : watchers_) w.second(false);
    showLocked();
  }
  return allowed;
}

void GuardedConsent::SetControlled(bool controlled) {
  inner_.SetControlled(controlled);
  std::lock_guard lock(mu_);
  controlled_ = controlled;
  showLocked();
}

void GuardedConsent::SetStatus(const std::string& text) {
  std::lock_guard lock(mu_);
  status_ = text;
  shown_.clear();  // every status set is shown, even the same text again
  showLocked();
}

// The present state is passed on and the watcher registered under one lock, so no change can fall
// between the two. Watchers run with the mutex held and must not call back into this object.
int GuardedConsent::Watch(HoldFunc hold) {
  std::lock_guard lock(mu_);
  hold(open_ > 0);
  watchers_.emplace_back(nextToken_, std::move(hold));
  return nextToken_++;
}

// Waits for the mutex, so once this returns the watcher is neither running nor called again.
void GuardedConsent::Unwatch(int token) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [&](const auto& w) { return w.first == token; });
}

// Rebuilds the text from the bare status each time, so the pause line disappears by itself when
// the last question closes or control ends. Comparing with shown_ keeps changes that don't alter
// the text from reaching the back end.
void GuardedConsent::showLocked() {
  if (status_.empty()) return;  // nothing to add a line to yet
  std::string text = status_;
  if (open_ > 0 && controlled_) text += kHeldForQuestion;
  if (text == shown_) return;
  shown_ = text;
  inner_.SetStatus(text);
}

namespace {

// Characters that lay text out or show nothing: line and paragraph breaks,
// tabs and every other control character, the interlinear annotation marks,
// and whatever Unicode says is ignorable (bidirectional marks, embeddings,
// overrides and isolates, joiners, variation selectors, fillers...), so that
// two names that look the same are the same.
bool invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0xFFF9 && c <= 0xFFFB) || base::DefaultIgnorable(c);
}

// Tabs and line breaks are absent here because displayName turns them into plain spaces first.
bool space(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string displayName(std::string_view name) {
  std::string out;
  size_t chars = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name, i);
    i += r.len;
    char32_t c = r.cp < 0 ? 0xFFFD : char32_t(r.cp);
    // A line break or tab separates words; other invisible characters join.
    if (c == '\t' || c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) c = ' ';
    if (c == 0xAB || c == 0xBB || invisible(c)) continue;
    if (space(c)) {
      // A space is only remembered, and written once a visible character follows; this drops
      // leading and trailing spaces and makes "Ana \t B" come out as "Ana B".
      pendingSpace = chars > 0;
      continue;
    }
    // The pending space counts toward the limit: after 63 characters, a space and one more letter
    // would make 65, so the name ends there with "…". A name of exactly 64 characters stays whole.
    if (chars + (pendingSpace ? 1 : 0) >= kMaxNameChars) {
      out += "…";
      return out;
    }
    if (pendingSpace) {
      out += ' ';
      chars++;
      pendingSpace = false;
    }
    base::AppendUTF8(out, c);
    chars++;
  }
  return out;
}

std::string shownName(std::string_view name) {
  std::string shown = displayName(name);
  // Added after the cut, so a long name cannot push the note out.
  if (scriptCount(shown) > 1) shown += kMixedScripts;
  return shown;
}

std::string waitingStatus(const std::string& code) {
  if (code.empty()) return "Conectado. Esperando a que un técnico se conecte…";
  return "Tu código de soporte:\n\n        " + code + "\n\nEsperando a que un técnico se conecte…";
}

// Expects a non-empty list of names already cleaned for display, since it puts them between
// guillemets as they are.
std::string viewersLine(const ParticipantList& viewers) {
  std::string line;
  for (size_t i = 0; i < viewers.size(); i++) {
    if (i > 0) line += ", ";
    line += "«" + viewers[i].Name + "»";
  }
  line += viewers.size() == 1 ? " está viendo" : " están viendo";
  return line + " tu pantalla.";
}

std::string participantsStatus(const std::string& code,
                               const std::optional<protocol::ParticipantInfo>& controller,
                               const ParticipantList& viewers) {
  std::string prefix = code.empty() ? "" : "Código de soporte: " + code + "\n\n";
  if (controller) {
    std::string text = prefix + "«" + controller->Name + "» está controlando tu equipo.";
    if (!viewers.empty()) text += "\n" + viewersLine(viewers);
    return text + "\n\nPuedes quitar el control o terminar cuando quieras.";
  }
  if (!viewers.empty()) {
    return prefix + viewersLine(viewers) + "\n\nNadie controla tu equipo; solo están mirando.";
  }
  return waitingStatus(code);
}

void logParticipants(const std::optional<protocol::ParticipantInfo>& controller,
                     const ParticipantList& viewers) {
  std::string who = controller ? controller->Name : "nadie";
  if (viewers.empty()) {
    base::Logf("sesión: controla {}", who);
    return;
  }
  std::string names;
  for (size_t i = 0; i < viewers.size(); i++) names += (i ? ", " : "") + viewers[i].Name;
  base::Logf("sesión: controla {} · también viendo: {}", who, names);
}

void ConsentBook::Answer(const protocol::AccessRequest& req, bool allowed) {
  std::lock_guard lock(mu_);
  std::string name = shownName(req.TechName);
  if (!allowed) {
    auto at = now_();
    auto hold = [&](Hold& h) {
      // Successive refusals hold for 30 s, 1, 2, 4, 8 and then 16 minutes, where the length stays.
      // The id and the name are held separately, so changing just one of them does not escape the
      // hold.
      h.last = h.last == base::Duration{} ? kFirstHoldBack : std::min(h.last * 2, kLongestHoldBack);
      h.until = at + h.last;
      h.logged = false;
    };
    if (!req.TechID.empty()) hold(holdById_[req.TechID]);
    hold(holdByName_[name]);
    return;
  }
  // Every role other than "view" is recorded as permission to control.
  bool control = req.Role != "view";
  for (auto& e : allowed_) {
    if (e.id == req.TechID && e.name == name) {
      // A later Yes to watching does not lower an earlier Yes to control; TakeControl does that.
      e.control = e.control || control;
      return;
    }
  }
  allowed_.push_back({req.TechID, std::move(name), control});
}

void ConsentBook::TakeControl(const std::string& id) {
  std::lock_guard lock(mu_);
  // The user took it from the person named on the screen: every entry that
  // could make them controller again goes, the one recorded without an id
  // (which any id of that name matches) included.
  bool named = !controllerName_.empty() && controllerId_ == id;
  for (auto& e : allowed_)
    if (e.id == id || (named && e.name == controllerName_)) e.control = false;
}

// Returns at most two pointers into the maps, to be used only while the mutex is held.
std::vector<ConsentBook::Hold*> ConsentBook::holdsLocked(const protocol::AccessRequest& req) const {
  std::vector<Hold*> out;
  if (!req.TechID.empty())
    if (auto h = holdById_.find(req.TechID); h != holdById_.end()) out.push_back(&h->second);
  if (auto h = holdByName_.find(shownName(req.TechName)); h != holdByName_.end())
    out.push_back(&h->second);
  return out;
}

base::Duration ConsentBook::HeldBack(const protocol::AccessRequest& req) const {
  std::lock_guard lock(mu_);
  // Starting from zero makes expired holds count as none; of two running holds the longer one
  // wins.
  base::Duration left{};
  for (const Hold* h : holdsLocked(req))
    left = std::max(left, std::chrono::duration_cast<base::Duration>(h->until - now_()));
  return left;
}

bool ConsentBook::FirstHeldBack(const protocol::AccessRequest& req) {
  std::lock_guard lock(mu_);
  bool first = false;
  auto at = now_();
  // Marks both the id's and the name's hold instead of stopping at the first, otherwise the same
  // request would be reported again for the other one.
  for (Hold* h : holdsLocked(req)) {
    if (h->until <= at || h->logged) continue;
    h->logged = true;
    first = true;
  }
  return first;
}

const ConsentBook::Entry* ConsentBook::findLocked(const protocol::ParticipantInfo& p) const {
  // A request without an id can only be matched by its name. Of several
  // answers that fit, one that allowed control counts.
  std::string name = shownName(p.Name);
  const Entry* found = nullptr;
  for (const auto& e : allowed_) {
    // The name must match even when the id does; an entry recorded without an id accepts any id
    // with that name.
    if ((!e.id.empty() && e.id != p.ID) || e.name != name) continue;
    if (e.control) return &e;
    if (!found) found = &e;
  }
  return found;
}

ConsentBook::Admitted ConsentBook::Admit(const protocol::Participants& p) {
  std::lock_guard lock(mu_);
  Admitted out;
  auto refuse = [&](const protocol::ParticipantInfo& who, const char* what) {
    if (!logged_.emplace(who.ID, who.Name).second) return;
    base::Logf("sesión: se ignora a {} (id {}): el usuario no le ha permitido {}",
               base::Quote(displayName(who.Name)), base::Quote(who.ID), what);
  };
  // Forgotten on each list, so TakeControl matches by name only against the controller admitted
  // from the latest one.
  controllerId_.clear();
  controllerName_.clear();
  if (p.Controller) {
    if (const Entry* e = findLocked(*p.Controller)) {
      protocol::ParticipantInfo shown{p.Controller->ID, e->name};
      if (e->control) {
        out.controller = shown;
        controllerId_ = shown.ID;
        controllerName_ = shown.Name;
      } else {
        // Someone allowed only to watch whom the server lists as controller is kept, but as a
        // viewer.
        refuse(*p.Controller, "controlar; solo ve");
        out.viewers.push_back(shown);
      }
    } else {
      refuse(*p.Controller, "entrar");
    }
  }
  for (const auto& v : p.Viewers) {
    if (const Entry* e = findLocked(v))
      out.viewers.push_back({v.ID, e->name});
    else
      refuse(v, "entrar");
  }
  return out;
}

// A token bucket that starts full with five. From empty, 25 seconds earn 2.5 tokens: two questions
// pass and the half is kept toward the next.
bool QuestionBudget::Take(const std::string& shown) {
  std::lock_guard lock(mu_);
  auto at = now_();
  if (last_) {
    double earned =
        std::chrono::duration<double>(at - *last_) / std::chrono::duration<double>(kQuestionEvery);
    tokens_ = std::min<double>(kQuestionBurst, tokens_ + std::max(0.0, earned));
  }
  // Moved forward on refusals too; the time elapsed has already been credited, so nothing is lost
  // or counted twice.
  last_ = at;
  // Checked before the tokens, so a request refused for too many open questions costs none.
  if (open_ >= kMaxOpenQuestions) return false;
  if (!allowed_.contains(shown)) {
    if (tokens_ < 1) return false;
    tokens_ -= 1;
  }
  open_++;
  refusing_ = false;
  return true;
}

// Must follow each successful Take exactly once, or the count of open questions drifts. A name
// allowed once stays exempt from the rate even after a later No.
void QuestionBudget::Answered(const std::string& shown, bool allowed) {
  std::lock_guard lock(mu_);
  open_--;
  if (allowed) allowed_.insert(shown);
}

bool QuestionBudget::FirstRefusal() {
  std::lock_guard lock(mu_);
  // Sets the flag and reports its old value in one step; the next question granted by Take clears
  // it.
  return !std::exchange(refusing_, true);
}

// Accepts "AB-12" but not "AB--12", "-AB" or an empty code. The position checks come before the
// neighbours are read, which keeps the indexes within the text.
bool looksLikeCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeChars) return false;
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  for (size_t i = 0; i < code.size(); i++) {
    if (alnum(code[i])) continue;
    bool separator = code[i] == ' ' || code[i] == '-';
    // A separator stands alone between two letters or digits.
    if (!separator || i == 0 || i + 1 == code.size() || !alnum(code[i - 1]) || !alnum(code[i + 1]))
      return false;
  }
  return true;
}

}  // namespace cmd::agent
