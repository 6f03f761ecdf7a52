/*
 * Points the log at a temporary file and checks the text that lands there, then checks the
 * messages a capture object collects. The destination is state shared by the log calls. So the
 * first test goes back to stderr before it removes the file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Log, LineFormatAndSingleLineFeed) {
  char tmpl[] = "/tmp/logtestXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  LogToFd(fd);
  Logf("agente {} — conectando a {}", "\"PC\"", "ws://x");
  LogLine("con salto\n");
  LogLine("dos líneas\nsegunda");
  LogLine("");
  LogToStderr();
  std::string text = readAll(tmpl);
  unlink(tmpl);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_TRUE(std::regex_search(lines[0], line));
  // The stamp takes 10 characters for the date, 8 for the time and a space after each, so the
  // message starts at 20.
  EXPECT_EQ(lines[0].substr(20), "agente \"PC\" — conectando a ws://x");
  EXPECT_EQ(lines[1].substr(20), "con salto");
  EXPECT_EQ(lines[2].substr(20), "dos líneas");
  // A line feed inside a message starts a line without a stamp.
  EXPECT_EQ(lines[3], "segunda");
  EXPECT_EQ(lines[4].size(), 20u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Log, CaptureSeesMessages) {
  LogCapture cap;
  LogLine("uno\n");
  Logf("dos {}", 2);
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"uno", "dos 2"}));
  EXPECT_EQ(cap.Count("dos"), 1u);
  EXPECT_TRUE(cap.WaitFor("uno", std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace base
