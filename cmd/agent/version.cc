/*
 * Joins the build's macros into one line by string literal concatenation.
 */
#include "version.h"

#include "agent_version.h"

namespace cmd::agent {

std::string versionLine() {
  return SOPORTE_PRODUCT " " SOPORTE_VERSION " (commit " SOPORTE_COMMIT ")";
}

}  // namespace cmd::agent
