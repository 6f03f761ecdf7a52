#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent.h"
#ifndef _WIN32
#include "winsim/winsim.h"
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  // Before any thread starts: every thread inherits the mask, so SIGINT and
  // SIGTERM reach only the agent's own waiter, never a thread that would take
  // the default action and end the process without its tear-down.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  // On the simulated desktop the person at the terminal is the local user:
  // consent questions are asked there.
  if (isatty(0)) winsim::StartTerminalAnswers(0, stderr);
#endif
  return cmd::agent::agentMain(std::vector<std::string>(argv, argv + argc));
}
