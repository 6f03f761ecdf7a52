#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
  // On Linux the agent runs on the simulated desktop; tests, benchmarks and
  // the demo choose its scene from outside.
  winsim::Scene scene;
  if (const char* spec = std::getenv("SOPORTE_SIM")) {
    auto parsed = winsim::ParseScene(spec);
    if (!parsed) {
      std::fprintf(stderr, "SOPORTE_SIM: %s\n", parsed.error().Message().c_str());
      return 2;
    }
    scene = std::move(*parsed);
  }
  winsim::ApplyScene(scene);
  // The person at the terminal (or whoever writes to standard input, when
  // the scene says so) is the local user: consent questions are asked there.
  if (isatty(0) || scene.userOnStdin) winsim::StartTerminalAnswers(0, stderr);
#endif
  return cmd::agent::agentMain(std::vector<std::string>(argv, argv + argc));
}
