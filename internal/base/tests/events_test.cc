#include "base/events.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

std::vector<nlohmann::json> readLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<nlohmann::json> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(nlohmann::json::parse(l));
  return lines;
}

// Readers wait on these lines, so each must be whole JSON on its own line even
// when several threads report at once, and a file that already has lines (a
// server restarted by its test) is appended to, not truncated.
TEST(Events, WholeLinesAppendedFromManyThreads) {
  char tmpl[] = "/tmp/eventstestXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"event\":\"before\"}\n", 19), 19);
  close(fd);

  EventsTo(tmpl);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Event("tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  for (auto& th : threads) th.join();
  // Bytes that are not UTF-8 (a name from outside) must not make the line unreadable.
  Event("registered", {{"code", "12\xff"}});
  EventsTo("");
  Event("dropped");

  auto lines = readLines(tmpl);
  unlink(tmpl);
  ASSERT_EQ(lines.size(), 1u + 800u + 1u);
  EXPECT_EQ(lines.front()["event"], "before");
  std::vector<int> next(4, 0);
  for (size_t k = 1; k <= 800; ++k) {
    ASSERT_EQ(lines[k]["event"], "tick");
    int t = lines[k]["thread"];
    EXPECT_EQ(lines[k]["i"], next[t]++) << "thread " << t << " out of order";
  }
  EXPECT_EQ(lines.back()["event"], "registered");
  EXPECT_EQ(lines.back()["code"].get<std::string>().substr(0, 2), "12");
}

}  // namespace
}  // namespace base
