#include <unistd.h>

#include <string>
#include <vector>

#include "agent.h"
#ifndef _WIN32
#include "winsim/winsim.h"
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  // On the simulated desktop the person at the terminal is the local user:
  // consent questions are asked there.
  if (isatty(0)) winsim::StartTerminalAnswers(0, stderr);
#endif
  return cmd::agent::agentMain(std::vector<std::string>(argv, argv + argc));
}
