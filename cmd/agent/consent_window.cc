/*
 * Adapts the agent's status window to the consent interface the session works with. Each call is
 * forwarded unchanged to one shared window object, so the adapter adds no locking or state beyond
 * that pointer. The window is started first and wrapped only on success; otherwise the caller gets
 * the start-up error.
 */
#include "consent_window.h"

#include "ui/window.h"

namespace cmd::agent {

namespace {

// The status window as the consent back end.
class WindowConsent final : public ConsentWindow {
 public:
  explicit WindowConsent(std::shared_ptr<::agent::ui::Window> w) : w_(std::move(w)) {}
  bool Confirm(bool viewOnly, const std::string& techName) override {
    return w_->Confirm(viewOnly, techName);
  }
  base::Queue<base::Empty> Revoked() override { return w_->Revoked(); }
  void SetControlled(bool controlled) override { w_->SetControlled(controlled); }
  void SetStatus(const std::string& text) override { w_->SetStatus(text); }
  base::Signal Terminated() override { return w_->Terminated(); }
  void Close() override { w_->Close(); }

 private:
  std::shared_ptr<::agent::ui::Window> w_;
};

}  // namespace

base::Result<std::unique_ptr<ConsentWindow>> openConsentWindow() {
  auto w = ::agent::ui::Window::Start();
  if (!w) return base::Fail(w.error());
  return std::unique_ptr<ConsentWindow>(std::make_unique<WindowConsent>(std::move(*w)));
}

}  // namespace cmd::agent
