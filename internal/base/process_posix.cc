// The launcher on posix_spawn. Every descriptor we make is close-on-exec;
// the child gets exactly its three standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/process.h"

extern char** environ;

namespace base {

namespace {

Error errnoError(std::string_view what, int err) {
  return Error::WithCode(fmt::format("{}: {}", what, std::strerror(err)), "errno", err);
}

Error scopeError(const Scope& scope) {
  return scope.Err().value_or(Scope::Canceled());
}

// One eventfd per thread that the scope's end pokes, so that a wait on a
// descriptor also ends when the scope does.
struct Wakeup {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
  void drain() const {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
};
thread_local Wakeup wakeup;

// Waits until fd is ready for events or the scope ends; false for the latter.
Status waitFd(const Scope& scope, int fd, short events) {
  int wfd = wakeup.fd;
  auto hook = scope.OnDone([wfd] {
    uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
  });
  for (;;) {
    if (scope.Done()) return Fail(scopeError(scope));
    pollfd fds[2] = {{fd, events, 0}, {wfd, POLLIN, 0}};
    int n = ::poll(fds, wfd >= 0 ? 2 : 1, wfd >= 0 ? -1 : 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("poll", errno));
    }
    if (fds[1].revents) wakeup.drain();
    if (fds[0].revents) return {};
  }
}

void closeFd(intptr_t& h) {
  if (h != -1) {
    ::close(static_cast<int>(h));
    h = -1;
  }
}

}  // namespace

Result<size_t> PipeReader::Read(const Scope& scope, std::span<uint8_t> buf) {
  if (h_ == -1) return Fail(Error("read: tubería cerrada"));
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (auto st = waitFd(scope, static_cast<int>(h_), POLLIN); !st) return Fail(st.error());
    ssize_t n = ::read(static_cast<int>(h_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(errnoError("read", errno));
  }
}

void PipeReader::Close() {
  closeFd(h_);
}

Status PipeWriter::Write(const Scope& scope, std::span<const uint8_t> data) {
  if (h_ == -1) return Fail(Error("write: tubería cerrada"));
  int fd = static_cast<int>(h_);
  // Partial writes must not block past the scope's end.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);

  // A write to a pipe whose reader is gone raises SIGPIPE, which would end
  // the whole process: keep it blocked for this thread and take back the one
  // we caused, so that the broken pipe is an error value.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);

  Status out;
  size_t done = 0;
  while (done < data.size()) {
    if (scope.Done()) {
      out = Fail(scopeError(scope));
      break;
    }
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto st = waitFd(scope, fd, POLLOUT); !st) {
        out = Fail(st.error());
        break;
      }
      continue;
    }
    int err = errno;
    if (err == EPIPE && !wasPending && !sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    out = Fail(errnoError("write", err));
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

void PipeWriter::Close() {
  closeFd(h_);
}

Result<Pipe> NewPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errnoError("pipe", errno));
  return Pipe{PipeReader(fds[0]), PipeWriter(fds[1])};
}

struct Command::Impl {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;  // the pid may belong to somebody else from then on
  std::shared_ptr<void> killHook;

  void kill() {
    std::lock_guard lock(mu);
    // The child leads its own group: this reaches what it started too.
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }
};

Command::Command(Scope scope, std::string program, std::vector<std::string> args)
    : scope_(std::move(scope)),
      program_(std::move(program)),
      args_(std::move(args)),
      impl_(std::make_unique<Impl>()) {}

Command::~Command() {
  if (started_ && !waited_) {
    impl_->kill();
    (void)Wait();
  }
}

Status Command::Start() {
  Impl& im = *impl_;
  if (started_) return Fail(Error("Start: ya arrancado"));
  if (scope_.Done()) return Fail(scopeError(scope_));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  auto stream = [&](int target, intptr_t h, int mode) {
    if (h != -1)
      posix_spawn_file_actions_adddup2(&fa, static_cast<int>(h), target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", mode, 0);
  };
  stream(0, stdin_.Handle(), O_RDONLY);
  stream(1, stdout_.Handle(), O_WRONLY);
  stream(2, stderr_.Handle(), O_WRONLY);
  // Descriptors opened elsewhere in the process without close-on-exec stay
  // out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(program_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // On failure the ends stay ours until the command goes, so that the
  // caller decides when the other side sees them close.
  if (rc != 0) return Fail(errnoError(fmt::format("exec {}", program_), rc));
  // The child has its copies; ours would keep the pipes from ending.
  stdin_.Close();
  stdout_.Close();
  stderr_.Close();

  im.pid = pid;
  started_ = true;
  im.killHook = scope_.OnDone([p = impl_.get()] { p->kill(); });
  return {};
}

MaybeError Command::Wait() {
  Impl& im = *impl_;
  if (!started_) return Error("Wait: no arrancado");
  if (waited_) return Error("Wait: ya esperado");
  waited_ = true;
  // Wait without reaping first, so that a kill can never reach a process
  // that took over the pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(im.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(im.mu);
    while (::waitpid(im.pid, &status, 0) < 0 && errno == EINTR) {
    }
    im.reaped = true;
  }
  im.killHook.reset();
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error::WithCode(fmt::format("exit status {}", code), "exit", code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return Error::WithCode(fmt::format("signal: {}", name), "signal", sig);
  }
  return Error(fmt::format("wait status {}", status));
}

void Command::Kill() {
  if (started_) impl_->kill();
}

int64_t Command::Pid() const {
  return impl_->pid;
}

}  // namespace base
