/*
 * Answers the agent's start-up questions on POSIX systems, opens its log file and turns stop
 * signals into a callback. Failed system calls come back as errors carrying the errno value. For
 * the interrupt subscription, signals are blocked first and then collected by one dedicated
 * thread, which the destructor wakes and joins before restoring the caller's mask.
 */
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <thread>

#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "platform.h"

namespace cmd::agent {

using base::Errorf;
using base::Fail;

namespace {
base::Error errnoError(const std::string& what, int err) {
  return base::Error::WithCode(what + ": " + std::strerror(err), "errno", err);
}
}  // namespace

const char* const kFFmpegFile = "ffmpeg";

void useParentConsole() {}

base::Result<std::string> hostName() {
  // Zeroed and offered one byte short, so the name stays terminated even if the system cuts it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(errnoError("gethostname", errno));
  return std::string(buf);
}

size_t scriptCount(std::string_view text) {
  std::set<UScriptCode> scripts;
  for (int32_t i = 0, n = int32_t(text.size()); i < n;) {
    UChar32 c;
    // Advances i past the character itself, hence the loop has no increment; ill-formed bytes give
    // a negative c and are skipped. "aя1" yields 2: Latin and Cyrillic, with the digit being
    // common to all.
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) continue;
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(c, &err);
    if (U_FAILURE(err)) return 0;
    if (sc != USCRIPT_COMMON && sc != USCRIPT_INHERITED && sc != USCRIPT_UNKNOWN)
      scripts.insert(sc);
  }
  return scripts.size();
}

base::Result<std::string> accountName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error code directly. A missing account is rc 0 with a null result,
  // reported as ENOENT.
  if (rc != 0 || !found) return Fail(errnoError("getpwuid", rc ? rc : ENOENT));
  return std::string(pw.pw_name);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(errnoError("readlink /proc/self/exe", errno));
  // readlink writes no terminator, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/agent" gives "/", "/tmp/a.log" gives "/tmp", and a bare name gives "." above.
  return slash == 0 ? "/" : path.substr(0, slash);
}

void makePrivateDirs(const std::string& dir) {
  // For "/tmp/a/b" this creates "/tmp", "/tmp/a" and "/tmp/a/b" in turn. Results are ignored,
  // since existing parents fail harmlessly; a real failure shows up when the file is opened.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos == dir.size() || dir[pos] == '/') {
      ::mkdir(dir.substr(0, pos).c_str(), 0700);
    }
  }
}

base::Result<int> openLogFile(const std::string& path, bool shared) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (shared) {
    std::string dir = dirName(path);
    struct stat st;
    // lstat, not stat: a link in place of the folder must be seen as a link and refused.
    if (::lstat(dir.c_str(), &st) != 0) return Fail(errnoError("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return Fail(Errorf("{}: la carpeta no es del usuario o es un enlace", dir));
    }
    // mkdir leaves an existing folder's mode alone, so 0755 is narrowed to 0700 here.
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    flags |= O_NOFOLLOW;
  }
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Fail(errnoError("open " + path, errno));
  if (shared) {
    struct stat st;
    // Asked of the open descriptor, so the answer concerns the very file that will be written,
    // even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return Fail(Errorf("open {}: el fichero no es del usuario", path));
    }
  }
  return fd;
}

struct InterruptSubscription::Impl {
  std::function<void()> onInterrupt;
  std::atomic<bool> released = false;
  sigset_t set;
  sigset_t previous;
  std::thread waiter;
};

InterruptSubscription::InterruptSubscription(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>()) {
  impl_->onInterrupt = std::move(onInterrupt);
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // Threads started from now on inherit the mask and leave the signals to
  // the waiter below.
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->previous);
  impl_->waiter = std::thread([impl = impl_.get()] {
    bool called = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&impl->set, &sig) != 0) continue;
      // Tested before the callback, so the destructor's own wake-up signal is not taken for a stop
      // request.
      if (impl->released) return;
      if (!called) {
        called = true;
        impl->onInterrupt();
      }
    }
  });
}

InterruptSubscription::~InterruptSubscription() {
  // Must be set before the signal is sent, or the waiter could treat it as a real one. The join
  // keeps impl_ alive until the thread is done with it, so destruction must not happen inside
  // onInterrupt, which runs on that thread.
  impl_->released = true;
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  // Whatever arrived in the meantime stays pending for the restored mask
  // only when the caller had the signals blocked before.
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace cmd::agent
