#include "routing.h"

#include "base/log.h"
#include "input/input.h"

namespace cmd::agent {

namespace {

// The button a "down" or "up" presses, as injection reads it: 1 middle,
// 2 right, anything else left.
size_t buttonOf(const protocol::Input& ev) {
  return ev.B == 1 || ev.B == 2 ? size_t(ev.B) : 0;
}

}  // namespace

InputGate::InputGate(ApplyFunc apply) : apply_(std::move(apply)) {}

InputGate::~InputGate() {
  std::lock_guard lock(mu_);
  releaseLocked();
}

void InputGate::SetController(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  // What one technician holds down is not the next one's to let go of.
  if (id != controller_) releaseLocked();
  controller_ = std::move(id);
  updateLocked();
}

void InputGate::SetAnswerer(std::string id) {
  std::lock_guard lock(mu_);
  answerer_ = std::move(id);
  updateLocked();
}

std::optional<std::string> InputGate::Revoke() {
  std::lock_guard lock(mu_);
  auto from = std::move(controller_);
  controller_.reset();
  updateLocked();
  releaseLocked();
  return from;
}

void InputGate::Hold(bool held) {
  std::lock_guard lock(mu_);
  held_ = held;
  heldLogged_ = 0;
  updateLocked();
}

void InputGate::Release() {
  std::lock_guard lock(mu_);
  releaseLocked();
}

void InputGate::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  updateLocked();
  releaseLocked();
}

bool InputGate::Controlled() const {
  std::lock_guard lock(mu_);
  return controlled_;
}

void InputGate::updateLocked() {
  bool now = controller_ && !held_ && !closed_ && (answerer_.empty() || *controller_ == answerer_);
  if (controlled_ && !now) releaseLocked();
  controlled_ = now;
}

void InputGate::Inject(const protocol::Input& ev, const screen::Rect& area) {
  // Held while injecting, so that once control has been taken away no event
  // that was already on its way can slip in after the release.
  std::lock_guard lock(mu_);
  if (held_ && controller_ && heldLogged_ < kHeldLogged) {
    // Said, so that a technician's lost keystrokes have an explanation.
    heldLogged_++;
    base::Logf("input: retenido mientras se pregunta al usuario: {}", ::agent::input::Describe(ev));
  }
  if (!controlled_) return;  // nobody may control: dropped unseen
  if (auto err = apply_(ev, area)) {
    base::Logf("input: {}", *err);
    return;
  }
  if (ev.T == "move" || ev.T == "down" || ev.T == "up") {
    x_ = ev.X;
    y_ = ev.Y;
    area_ = area;
  }
  if (ev.T == "down") buttons_[buttonOf(ev)] = true;
  if (ev.T == "up") buttons_[buttonOf(ev)] = false;
  // Only keys that reach Windows are held down there: the set stays as
  // small as the key map whatever names a technician sends.
  if (ev.T == "key" && ::agent::input::KnownKey(ev.Code)) {
    if (ev.Down)
      keys_.insert(ev.Code);
    else
      keys_.erase(ev.Code);
  }
}

void InputGate::releaseLocked() {
  for (size_t b = 0; b < buttons_.size(); b++) {
    if (!buttons_[b]) continue;
    buttons_[b] = false;
    protocol::Input up;
    up.T = "up";
    up.B = int64_t(b);
    up.X = x_;
    up.Y = y_;
    if (auto err = apply_(up, area_)) base::Logf("input: {}", *err);
  }
  for (const auto& code : keys_) {
    protocol::Input up;
    up.T = "key";
    up.Code = code;
    if (auto err = apply_(up, area_)) base::Logf("input: {}", *err);
  }
  keys_.clear();
}

InputFunc inputHandler(const std::string& mode, std::function<screen::Rect()> area,
                       InputGate& gate) {
  if (mode == "log") {
    return
        [](const protocol::Input& ev) { base::Logf("[input] {}", ::agent::input::Describe(ev)); };
  }
  if (mode == "off") return [](const protocol::Input&) {};
  return [area = std::move(area), &gate](const protocol::Input& ev) { gate.Inject(ev, area()); };
}

}  // namespace cmd::agent
