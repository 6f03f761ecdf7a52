// The ws:// and wss:// URLs the dialer takes, and the Host header it sends.
#pragma once

#include <string>

#include "base/error.h"

namespace wsock {

struct URL {
  std::string scheme, host, port, target;
};

base::Result<URL> parseURL(const std::string& url);

std::string hostHeader(const URL& u);

}  // namespace wsock
