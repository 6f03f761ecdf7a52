// The process-wide logger. Every line is "2026/12/16 07:33:34 message" in
// local time; a message that already ends in a line feed gets no second one.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Where lines go: standard error (the start), or an open file descriptor that
// the logger owns from then on and writes with single appends.
void LogToStderr();
void LogToFd(int fd);

// Collects the messages (without date and time) logged while it lives, in
// addition to the current destination. For tests and tools.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Messages that contain the text.
  size_t Count(std::string_view text) const;
  // Waits until a message contains the text; false on time-out.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
