#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent.h"
#include "platform.h"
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
#ifdef __GLIBC__
  // Every session runs its capture, pacing and transport on threads of its
  // own; glibc would give new threads new heap arenas and keep what the
  // previous session's threads freed in theirs, so each reconnection grew
  // the process by megabytes (up to its 16 arenas). Two let sessions reuse
  // that memory.
  mallopt(M_ARENA_MAX, 2);
#endif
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
#else
  cmd::agent::useParentConsole();
#endif
  return cmd::agent::agentMain(std::vector<std::string>(argv, argv + argc));
}
