// The launcher on CreateProcessW. Pipe handles are made non-inheritable; the
// child inherits exactly its three standard handles (an explicit handle
// list), and lives in a job object that is killed when the scope ends and
// when the agent itself goes away.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/process.h"

namespace base {

namespace {

// The caller passes a code it has already read, so the thread's last error does not matter here.
// System texts end in a line break, trimmed so the message fits inside a longer one; a code
// without text falls back to its number.
Error winError(std::string_view what, DWORD code) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = fmt::format("winapi error #{}", code);
  return Error::WithCode(fmt::format("{}: {}", what, text), "winerror", code);
}

Error scopeError(const Scope& scope) {
  return scope.Err().value_or(Scope::Canceled());
}

HANDLE handleOf(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// Writing -1 back makes a second Close harmless and lets Read and Write refuse the closed end.
void closeHandle(intptr_t& h) {
  if (h != -1) {
    CloseHandle(handleOf(h));
    h = -1;
  }
}

std::wstring widen(std::string_view s) {
  // MultiByteToWideChar rejects a zero length, so empty text returns early. Otherwise the first
  // call measures and the second fills.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument quoted the way the C runtime's parser splits it again.
void appendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An argument without blanks or quotes goes in bare, backslashes included. An empty one must
  // become "" or the child would not see it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

HANDLE inheritableCopy(HANDLE h) {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return out;
}

}  // namespace

Result<size_t> PipeReader::Read(const Scope& scope, std::span<uint8_t> buf) {
  if (h_ == -1) return Fail(Error("read: tubería cerrada"));
  if (scope.Done()) return Fail(scopeError(scope));
  if (buf.empty()) return size_t{0};
  DWORD n = 0;
  // ReadFile takes a 32-bit count. The cap of 256 MiB keeps the cast from wrapping: a 4 GiB span
  // would become 0.
  DWORD want = buf.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(buf.size());
  if (!ReadFile(handleOf(h_), buf.data(), want, &n, nullptr)) {
    DWORD err = GetLastError();
    // The write side is closed: end of data, told as zero bytes and not as an error.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    if (scope.Done()) return Fail(scopeError(scope));
    return Fail(winError("ReadFile", err));
  }
  return static_cast<size_t>(n);
}

void PipeReader::Close() {
  closeHandle(h_);
}

// Succeeds once all of data is written. Pieces of at most 1 MiB let the scope be checked between
// them, so 2.5 MiB takes at least three rounds. After a failure, part of the data may already be
// in the pipe.
Status PipeWriter::Write(const Scope& scope, std::span<const uint8_t> data) {
  if (h_ == -1) return Fail(Error("write: tubería cerrada"));
  size_t done = 0;
  while (done < data.size()) {
    if (scope.Done()) return Fail(scopeError(scope));
    size_t left = data.size() - done;
    DWORD want = left > 0x100000 ? 0x100000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(handleOf(h_), data.data() + done, want, &n, nullptr)) {
      DWORD err = GetLastError();
      if (scope.Done()) return Fail(scopeError(scope));
      return Fail(winError("WriteFile", err));
    }
    done += n;
  }
  return {};
}

void PipeWriter::Close() {
  closeHandle(h_);
}

Result<Pipe> NewPipe() {
  HANDLE r = nullptr, w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!CreatePipe(&r, &w, &sa, 0)) return Fail(winError("CreatePipe", GetLastError()));
  return Pipe{PipeReader(reinterpret_cast<intptr_t>(r)), PipeWriter(reinterpret_cast<intptr_t>(w))};
}

struct Command::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  std::mutex mu;
  std::shared_ptr<void> killHook;

  void kill() {
    std::lock_guard lock(mu);
    // The exit code becomes 1, so Wait reports a child killed this way as "exit status 1".
    if (job) TerminateJobObject(job, 1);
  }
  ~Impl() {
    if (process) CloseHandle(process);
    if (job) CloseHandle(job);  // kills whatever is left in it
  }
};

Command::Command(Scope scope, std::string program, std::vector<std::string> args)
    : scope_(std::move(scope)),
      program_(std::move(program)),
      args_(std::move(args)),
      impl_(std::make_unique<Impl>()) {}

Command::~Command() {
  // Wait has no time limit, so the child is killed first.
  if (started_ && !waited_) {
    impl_->kill();
    (void)Wait();
  }
}

Status Command::Start() {
  Impl& im = *impl_;
  if (started_) return Fail(Error("Start: ya arrancado"));
  if (scope_.Done()) return Fail(scopeError(scope_));

  // The child's three handles: inheritable copies, closed here once it runs.
  HANDLE std3[3] = {nullptr, nullptr, nullptr};
  auto closeStd = [&] {
    for (auto& h : std3)
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  intptr_t given[3] = {stdin_.Handle(), stdout_.Handle(), stderr_.Handle()};
  for (int i = 0; i < 3; i++) {
    if (given[i] != -1)
      std3[i] = inheritableCopy(handleOf(given[i]));
    else
      std3[i] =
          CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (!std3[i] || std3[i] == INVALID_HANDLE_VALUE) {
      // Read before closeStd, whose CloseHandle calls may overwrite the last error.
      auto err = winError("DuplicateHandle", GetLastError());
      closeStd();
      return Fail(err);
    }
  }
  SIZE_T size = 0;
  // Expected to fail: without a buffer it just stores the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<uint8_t> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    auto err = winError("InitializeProcThreadAttributeList", GetLastError());
    closeStd();
    return Fail(err);
  }
  // The list keeps the address of std3, not a copy, so the array must stay unchanged until the
  // process is created.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, std3, sizeof std3, nullptr,
                            nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std3[0];
  si.StartupInfo.hStdOutput = std3[1];
  si.StartupInfo.hStdError = std3[2];
  si.lpAttributeList = attrs;

  std::wstring line;
  appendArg(line, widen(program_));
  for (auto& a : args_) appendArg(line, widen(a));

  im.job = CreateJobObjectW(nullptr, nullptr);
  if (im.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(im.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  // Suspended so that the child joins the job before it runs any code; a process it started
  // earlier would be outside. The command line is passed writable because CreateProcessW may
  // modify it.
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW,
                           nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD err = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  closeStd();
  if (!ok) return Fail(winError(fmt::format("exec {}", program_), err));
  // The child has its own copies. A write end left open here would keep that pipe's reader from
  // seeing the end after the child exits.
  stdin_.Close();
  stdout_.Close();
  stderr_.Close();
  if (im.job) AssignProcessToJobObject(im.job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  im.process = pi.hProcess;
  im.pid = pi.dwProcessId;
  started_ = true;
  // Comes last because the hook needs the job. If the scope has ended meanwhile, OnDone runs the
  // hook right here: the child is killed, yet Start succeeds and Wait reports the exit.
  im.killHook = scope_.OnDone([p = impl_.get()] { p->kill(); });
  return {};
}

MaybeError Command::Wait() {
  Impl& im = *impl_;
  if (!started_) return Error("Wait: no arrancado");
  if (waited_) return Error("Wait: ya esperado");
  waited_ = true;
  WaitForSingleObject(im.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(im.process, &code);
  // The hook holds a bare pointer to Impl. Dropping it waits for a run in progress on another
  // thread, so it cannot touch the object later.
  im.killHook.reset();
  if (code == 0) return std::nullopt;
  return Error::WithCode(fmt::format("exit status {}", code), "exit", code);
}

void Command::Kill() {
  if (started_) impl_->kill();
}

int64_t Command::Pid() const {
  return impl_->pid;
}

}  // namespace base
