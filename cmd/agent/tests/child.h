// A child process for the agent's process and end-to-end tests: its
// standard output and error are collected, its standard input can be written.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wsock/wsock.h"

extern char** environ;

namespace cmd::agent::testing {

using namespace std::chrono_literals;

// A child process whose standard output and error are collected.
class Child {
 public:
  // stdinFd, when given, becomes the child's standard input (a terminal,
  // say); otherwise a pipe that WriteLine writes to.
  Child(std::vector<std::string> argv, std::vector<std::string> extraEnv = {}, int stdinFd = -1) {
    int in[2] = {-1, -1}, out[2], err[2];
    if (stdinFd < 0) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, stdinFd < 0 ? in[0] : stdinFd, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // extraEnv's variables replace the test's own of the same name.
    auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> envStore;
    for (char** e = environ; *e; e++) {
      bool replaced = false;
      for (auto& x : extraEnv) replaced = replaced || nameOf(x) == nameOf(*e);
      if (!replaced) envStore.emplace_back(*e);
    }
    for (auto& e : extraEnv) envStore.push_back(e);
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    // The child must not inherit blocked signals from the test process.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, &attr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (in[0] >= 0) close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    for (auto& t : readers_) t.join();
  }
  // Nothing when the child never started: kill(-1, …) would signal every
  // process we may signal.
  void Signal(int sig) {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  }
  pid_t Pid() const { return pid_; }
  // Writes a line to the child's standard input.
  bool WriteLine(const std::string& line) {
    std::string l = line + "\n";
    return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Waits for the exit and for everything the child wrote.
  int Wait() {
    if (status_ >= 0) return status_;
    if (pid_ <= 0) {
      for (auto& t : readers_) t.join();
      readers_.clear();
      return status_ = 127;
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    for (auto& t : readers_) t.join();
    readers_.clear();
    return status_;
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    });
  }
  // Waits until the text has appeared n times in standard error.
  bool WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (size_t p = 0; (p = err_.find(text, p)) != std::string::npos; p += text.size()) count++;
      return count >= n;
    });
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// The development server (binary) on 127.0.0.1:port with its further
// options, its signs for programs on standard error; Listening tells when it
// takes connections.
inline std::unique_ptr<Child> StartServer(std::string binary, const std::string& port,
                                          std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {std::move(binary), "-listen", "127.0.0.1:" + port};
  argv.insert(argv.end(), options.begin(), options.end());
  return std::make_unique<Child>(std::move(argv), std::vector<std::string>{"SOPORTE_EVENTS=-"});
}
inline bool Listening(Child& server) {
  return server.WaitFor("{\"event\":\"listening\"");
}

// An agent started with this in its environment writes its signs for
// programs to standard error, where the tests wait for them.
inline const std::string kSigns = "SOPORTE_EVENTS=-";
// Registered and waiting for a technician.
inline bool Waiting(Child& agent, std::chrono::milliseconds timeout = 10s) {
  return agent.WaitFor("{\"event\":\"waiting\"", timeout);
}

inline int freePort() {
  auto srv = wsock::Server::Listen({});
  int port = (*srv)->Port();
  (*srv)->Stop();
  return port;
}

}  // namespace cmd::agent::testing
