// The start-up queries on Windows, through the seam (no <windows.h>).
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform.h"
#include "win/api.h"
#include "win/error.h"
#include "win/text.h"

namespace cmd::agent {

using base::Fail;

namespace {
constexpr int32_t kComputerNamePhysicalDnsHostname = 5;
constexpr int32_t kNameSamCompatible = 2;
constexpr win::DWORD kInvalidAttributes = 0xFFFFFFFF;
constexpr win::DWORD kFileAppendData = 0x0004;
constexpr win::DWORD kShareReadWrite = 0x1 | 0x2;
constexpr win::DWORD kOpenAlways = 4;
constexpr win::DWORD kAttributeNormal = 0x80;
constexpr win::HANDLE kInvalidHandle = ~win::HANDLE{0};
constexpr win::DWORD kCtrlC = 0, kCtrlBreak = 1;
constexpr win::DWORD kGenericRead = 0x80000000, kGenericWrite = 0x40000000;
constexpr win::DWORD kOpenExisting = 3;

// Calls f with a growing buffer until the text fits.
template <class F>
base::Result<std::string> queryText(const char* call, F f) {
  std::u16string buf(256, u'\0');
  for (int attempt = 0; attempt < 4; attempt++) {
    win::DWORD n = static_cast<win::DWORD>(buf.size());
    if (f(buf.data(), &n)) return win::Utf8(buf.data(), n);
    win::DWORD err = win::LastError();
    if (err != 234 /* ERROR_MORE_DATA */ && err != 122 /* ERROR_INSUFFICIENT_BUFFER */) {
      return Fail(base::Errorf("{}: {}", call, win::SysError(err)));
    }
    buf.resize(buf.size() * 4);
  }
  return Fail(base::Errorf("{}: {}", call, win::LastSysError()));
}
}  // namespace

const char* const kFFmpegFile = "ffmpeg.exe";

namespace {
// What the agent writes to its standard streams (the help, the log with
// -log "") ends lines with a line feed alone, as on Linux; the C runtime's
// text mode would write CR LF.
[[maybe_unused]] const bool binaryStdio = [] {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  return true;
}();
}  // namespace

void useParentConsole() {
  // A double-click starts the agent without a console: its window is all
  // the user sees. Started from a terminal, it writes the help, the log of
  // -log "" and its errors to the terminal's console, and Ctrl+C there stops
  // it, as when it was a console program. Streams the terminal redirected
  // to a file or a pipe stay where they go.
  if (!win::kernel32::AttachConsole(win::kernel32::ATTACH_PARENT_PROCESS)) return;
  const struct {
    int fd;
    win::DWORD id;
  } streams[] = {{1, win::kernel32::STD_OUTPUT_HANDLE}, {2, win::kernel32::STD_ERROR_HANDLE}};
  for (auto [fd, id] : streams) {
    win::HANDLE h = win::kernel32::GetStdHandle(id);
    if (h != 0 && h != kInvalidHandle &&
        win::kernel32::GetFileType(h) != win::kernel32::FILE_TYPE_UNKNOWN) {
      continue;
    }
    win::HANDLE con = win::kernel32::CreateFileW(u"CONOUT$", kGenericRead | kGenericWrite,
                                                 kShareReadWrite, nullptr, kOpenExisting, 0, 0);
    if (con == 0 || con == kInvalidHandle) continue;
    int opened = _open_osfhandle(static_cast<intptr_t>(con), _O_WRONLY | _O_BINARY);
    if (opened < 0) {
      win::kernel32::CloseHandle(con);
      continue;
    }
    if (opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
    _setmode(fd, _O_BINARY);
    win::kernel32::SetStdHandle(id, static_cast<win::HANDLE>(_get_osfhandle(fd)));
  }
}

size_t scriptCount(std::string_view text) {
  std::u16string wide = win::Utf16(text);
  if (wide.empty()) return 0;
  // Four letters and a semicolon a script ("Cyrl;Latn;"); Common and
  // Inherited are left out without GSS_ALLOW_INHERITED_COMMON.
  std::u16string buf(5 * wide.size() + 1, u'\0');
  int32_t n = win::kernel32::GetStringScripts(0, wide.data(), int32_t(wide.size()), buf.data(),
                                              int32_t(buf.size()));
  if (n <= 0) return 0;
  return size_t(std::count(buf.begin(), buf.begin() + n, u';'));
}

base::Result<std::string> hostName() {
  return queryText("GetComputerNameExW", [](char16_t* b, win::DWORD* n) {
    return win::kernel32::GetComputerNameExW(kComputerNamePhysicalDnsHostname, b, n) != 0;
  });
}

base::Result<std::string> accountName() {
  return queryText("GetUserNameExW", [](char16_t* b, win::DWORD* n) {
    return win::secur32::GetUserNameExW(kNameSamCompatible, b, n) != 0;
  });
}

std::string tempDir() {
  char16_t buf[1024];
  win::DWORD n = win::kernel32::GetTempPathW(1024, buf);
  if (n == 0 || n >= 1024) return "C:\\Windows\\Temp";
  std::string dir = win::Utf8(buf, n);
  if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

base::Result<std::string> executablePath() {
  std::u16string buf(32768, u'\0');
  win::DWORD n =
      win::kernel32::GetModuleFileNameW(0, buf.data(), static_cast<win::DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) {
    return Fail(base::Errorf("GetModuleFileNameW: {}", win::LastSysError()));
  }
  return win::Utf8(buf.data(), n);
}

bool pathExists(const std::string& path) {
  return win::kernel32::GetFileAttributesW(win::Utf16(path).c_str()) != kInvalidAttributes;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  return last == '\\' || last == '/' ? dir + name : dir + "\\" + name;
}

std::string dirName(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

void makePrivateDirs(const std::string& dir) {
  // The temporary folder of a Windows user is already the user's alone.
  for (size_t pos = 3; pos <= dir.size(); pos++) {
    if (pos == dir.size() || dir[pos] == '\\' || dir[pos] == '/') {
      win::kernel32::CreateDirectoryW(win::Utf16(dir.substr(0, pos)).c_str(), nullptr);
    }
  }
}

base::Result<int> openLogFile(const std::string& path, bool /*shared*/) {
  win::HANDLE h =
      win::kernel32::CreateFileW(win::Utf16(path).c_str(), kFileAppendData, kShareReadWrite,
                                 nullptr, kOpenAlways, kAttributeNormal, 0);
  if (h == kInvalidHandle || h == 0) {
    return Fail(base::Errorf("CreateFileW {}: {}", path, win::LastSysError()));
  }
  // Binary: the C runtime's text mode would turn each line feed into CR LF.
  int fd = _open_osfhandle(static_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    win::kernel32::CloseHandle(h);
    return Fail(base::Error("_open_osfhandle " + path));
  }
  return fd;
}

namespace {
// The console handler runs on a thread of the system's: it only calls the
// subscriber's function, once.
std::mutex gMu;
std::function<void()>* gOnInterrupt = nullptr;
std::atomic<bool> gCalled = false;

win::BOOL consoleHandler(win::DWORD type) {
  if (type != kCtrlC && type != kCtrlBreak) return 0;
  std::lock_guard lock(gMu);
  if (gOnInterrupt && !gCalled.exchange(true)) (*gOnInterrupt)();
  return 1;
}
}  // namespace

struct InterruptSubscription::Impl {
  std::function<void()> onInterrupt;
};

InterruptSubscription::InterruptSubscription(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>()) {
  impl_->onInterrupt = std::move(onInterrupt);
  {
    std::lock_guard lock(gMu);
    gOnInterrupt = &impl_->onInterrupt;
    gCalled = false;
  }
  win::kernel32::SetConsoleCtrlHandler(consoleHandler, 1);
}

InterruptSubscription::~InterruptSubscription() {
  win::kernel32::SetConsoleCtrlHandler(consoleHandler, 0);
  std::lock_guard lock(gMu);
  gOnInterrupt = nullptr;
}

}  // namespace cmd::agent
