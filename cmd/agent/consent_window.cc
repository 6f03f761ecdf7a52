#include "consent_window.h"

namespace cmd::agent {

base::Result<std::unique_ptr<consentWindow>> openConsentWindow() {
  return base::Fail(base::Error("esta compilación no tiene ventana de soporte"));
}

}  // namespace cmd::agent
