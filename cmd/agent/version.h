// Which agent this is: the version and the commit it was built from.
#pragma once

#include <string>

namespace cmd::agent {

// "Soporte remoto Zelfo 0.1.0 (commit 2684be0…)": the first line of -h and
// of the log, the same words agent.exe's properties show.
std::string versionLine();

}  // namespace cmd::agent
