#include <string>
#include <vector>

#include "agent.h"

int main(int argc, char** argv) {
  return cmd::agent::agentMain(std::vector<std::string>(argv, argv + argc));
}
