// The process table as tests of child processes see it (Linux /proc).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace base::test {

// Whether every process of the group has ended (zombies waiting for their
// new parent to reap them count as ended). A kill is delivered
// asynchronously, so this looks again for a while before saying no.
inline bool GroupGone(int64_t pgid) {
  auto live = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "stat");
      std::string stat;
      if (!f || !std::getline(f, stat)) continue;
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      int64_t ppid = 0, group = 0;
      rest >> state >> ppid >> group;
      if (group == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
  };
  for (int i = 0; i < 500; i++) {
    if (!live()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace base::test
