// What the agent asks of the operating system at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd::agent {

// The computer's host name, or an error.
base::Result<std::string> hostName();
// The account name of the process's user as the system gives it (it may
// carry a domain), or an error.
base::Result<std::string> accountName();
// The folder for temporary files of the current user.
std::string tempDir();
// The full path of the running executable, or an error.
base::Result<std::string> executablePath();
bool pathExists(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);
// The name of the ffmpeg executable beside the agent.
extern const char* const kFFmpegFile;

// How many writing systems (Latin, Cyrillic, Greek, ...) the UTF-8 text
// uses, not counting the characters that all of them share (digits,
// punctuation, spaces, combining marks), as the system's own Unicode data
// says; 0 when it cannot tell.
size_t scriptCount(std::string_view text);

// Creates the folder and its parents, readable by the owner only.
void makePrivateDirs(const std::string& dir);
// Opens a log file for appending. With shared set, the folder and the file
// must belong to the current user and be no symbolic links (the temporary
// folder is shared with other users); the file is created owner-only.
base::Result<int> openLogFile(const std::string& path, bool shared);

// Started from a terminal, agent.exe (a program without a console of its
// own) writes its standard output and error there; a no-op elsewhere. Call
// first, before anything is written.
void useParentConsole();

// Calls onInterrupt (once) when the process is asked to stop: SIGINT or
// SIGTERM, Ctrl+C or Ctrl+Break on Windows. Destroying it releases the
// subscription. Create it before any other thread of the process so that
// those threads leave the signals to it.
class InterruptSubscription {
 public:
  explicit InterruptSubscription(std::function<void()> onInterrupt);
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cmd::agent
