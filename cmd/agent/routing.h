// Remote input routing: what the agent does with each event the technician
// sends on the data channels, by the -input option, and who may inject.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "protocol/messages.h"
#include "screen/screen.h"

namespace cmd::agent {

namespace screen = ::agent::screen;

using InputFunc = std::function<void(const protocol::Input&)>;

// The session's say on injection: whether the technician on the other end of
// the call controls the computer, and what their events hold pressed on the
// desktop. Whenever control ends, for whatever reason, everything still
// pressed is released, so no key or button stays down on the user's
// computer. Every operation may be called from any thread.
class InputGate {
 public:
  using ApplyFunc = std::function<base::MaybeError(const protocol::Input&, const screen::Rect&)>;

  // apply injects one event (replaceable for tests).
  explicit InputGate(ApplyFunc apply);
  ~InputGate();  // releases what is still pressed
  InputGate(const InputGate&) = delete;
  InputGate& operator=(const InputGate&) = delete;

  // The technician who controls (their id), or nobody: the server's account,
  // kept to what the local user allowed.
  void SetController(std::optional<std::string> id);
  // The technician whose browser answered the call, when the server says
  // so. While it is known, only that technician's control lets events
  // through: the input channels belong to the call, not to whoever the
  // server names.
  void SetAnswerer(std::string id);
  // The local user took control away: it ends here and now, before the
  // server hears of it. Returns whom it was taken from, if anyone.
  std::optional<std::string> Revoke();
  // A question is on the user's screen (true) or none is any more: events
  // are dropped meanwhile, and what was pressed is let go when it opens.
  void Hold(bool held);
  // The connection's channels hiccup: release what is pressed; control
  // itself stays.
  void Release();
  // The control channel or the call is gone for good: release what is
  // pressed, and nothing is injected any more through this gate, not even
  // events still on their way.
  void Close();

  bool Controlled() const;
  // Injects the event onto area when control is held, keeping track of
  // what it presses; otherwise drops it.
  void Inject(const protocol::Input& ev, const screen::Rect& area);

 private:
  void updateLocked();
  void releaseLocked();

  ApplyFunc apply_;
  mutable std::mutex mu_;
  std::optional<std::string> controller_;
  std::string answerer_;
  bool held_ = false;
  static constexpr int kHeldLogged = 16;  // log lines for held events, per question
  int heldLogged_ = 0;
  bool closed_ = false;
  bool controlled_ = false;
  // What the technician's events hold down, and where they last put the
  // pointer (a release happens there, so it does not jump).
  std::set<std::string> keys_;
  std::array<bool, 3> buttons_{};
  double x_ = 0, y_ = 0;
  screen::Rect area_{};
};

// "log": describe each event in the log, inject nothing; "off": ignore
// events; anything else: inject them onto the area being shown, through the
// gate. The handler is called on the data channels' threads; the area is
// read anew for every event. gate must outlive the handler.
InputFunc inputHandler(const std::string& mode, std::function<screen::Rect()> area,
                       InputGate& gate);

}  // namespace cmd::agent
