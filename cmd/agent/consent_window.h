// The consent back end that asks the local user in a window.
#pragma once

#include <memory>

#include "base/error.h"
#include "consent.h"

namespace cmd::agent {

class ConsentWindow : public Consenter {
 public:
  // Asks the window to close; open questions are answered "no".
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<ConsentWindow>> openConsentWindow();

}  // namespace cmd::agent
