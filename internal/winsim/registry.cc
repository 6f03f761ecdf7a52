// The function table behind the seam, fault injection, the last error and
// the few kernel32 functions the agent needs.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "internal.h"
#include "win/api.h"
#include "win/error.h"

namespace winsim::detail {

// Decides whether the current call gets the scripted fault. The skip count runs down first, then
// times; times at 0 is spent, and a negative value strikes without end. With skip 1 and times 2,
// call 1 passes, calls 2 and 3 get the fault and call 4 passes. The mutex keeps two threads from
// using up the same count.
std::optional<Fault> Entry::take() {
  std::lock_guard lock(mu);
  if (!fault) return std::nullopt;
  if (fault->skip > 0) {
    fault->skip--;
    return std::nullopt;
  }
  if (fault->times == 0) return std::nullopt;
  if (fault->times > 0) fault->times--;
  return fault;
}

// Each Entry has its own allocation, so the pointer returned here stays valid while entries_
// grows.
Entry* Table::add(const char* dll, const char* name, void* fn) {
  auto e = std::make_unique<Entry>();
  e->dll = dll;
  e->name = name;
  e->fn = fn;
  entries_.push_back(std::move(e));
  return entries_.back().get();
}

namespace {

std::atomic<uint64_t> exportsVersion{0};
// One value per thread, as on Windows: a code set on one thread is not seen from another.
thread_local win::DWORD tlsLastError = 0;

// Built on first use; C++ runs the initialiser once even if several threads arrive together. The
// register functions get the table as an argument because calling table() from inside its own
// initialiser would be undefined.
Table& table() {
  static Table* t = [] {
    auto* t = new Table;  // lives as long as the process: simulated DLLs never unload
    registerKernel(*t);
    registerDesktop(*t);
    registerGdi(*t);
    registerInput(*t);
    registerWindows(*t);
    registerCom(*t);
    registerMF(*t);
    registerAudio(*t);
    return t;
  }();
  return *t;
}

// Compares DLL names without regard to case and with the ending optional: "KERNEL32" and
// "kernel32.dll" both become "kernel32.dll". The length test must come before substr, since size()
// - 4 would wrap round for a shorter name.
bool sameDll(std::string_view a, std::string_view b) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.size() < 4 || out.substr(out.size() - 4) != ".dll") out += ".dll";
    return out;
  };
  return lower(a) == lower(b);
}

// ---- kernel32 ----

const std::map<win::DWORD, const char16_t*>& messages() {
  static const std::map<win::DWORD, const char16_t*> m = {
      {0, u"The operation completed successfully.\r\n"},
      {2, u"The system cannot find the file specified.\r\n"},
      {5, u"Access is denied.\r\n"},
      {6, u"The handle is invalid.\r\n"},
      {8, u"Not enough memory resources are available to process this command.\r\n"},
      {87, u"The parameter is incorrect.\r\n"},
      {126, u"The specified module could not be found.\r\n"},
      {127, u"The specified procedure could not be found.\r\n"},
      {1158,
       u"The current process has used all of its system allowance of handles for Window "
       u"Manager objects.\r\n"},
      {1400, u"Invalid window handle.\r\n"},
      {1402, u"Invalid cursor handle.\r\n"},
      {1406, u"Cannot create a top-level child window.\r\n"},
      {1407, u"Cannot find window class.\r\n"},
      {1410, u"Class already exists.\r\n"},
      {1461, u"Invalid monitor handle.\r\n"},
      {1816, u"Not enough quota is available to process this command.\r\n"},
  };
  return m;
}

// Looks the id up in messages() alone; the source, language and argument parameters are ignored.
// The result is the length without the terminator, or 0 with the reason in the last error.
win::DWORD FormatMessageWImpl(win::DWORD flags, const void*, win::DWORD id, win::DWORD,
                              char16_t* buf, win::DWORD size, void*) {
  const win::DWORD ERROR_MR_MID_NOT_FOUND = 317;
  if (!(flags & win::FORMAT_MESSAGE_FROM_SYSTEM) || !buf) {
    tlsLastError = win::ERROR_INVALID_PARAMETER;
    return 0;
  }
  auto it = messages().find(id);
  if (it == messages().end()) {
    tlsLastError = ERROR_MR_MID_NOT_FOUND;
    return 0;
  }
  std::u16string_view text = it->second;
  // size counts char16_t units and must leave room for the terminator. "Access is denied.\r\n" has
  // 19 units, so it needs a size of 20 and returns 19.
  if (text.size() + 1 > size) {
    tlsLastError = 122;  // ERROR_INSUFFICIENT_BUFFER
    return 0;
  }
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = 0;
  return static_cast<win::DWORD>(text.size());
}

constexpr win::HMODULE kModule = 0x140000000;

// A null name means the process's own module. A named module is reported as not loaded, whatever
// the name.
win::HMODULE GetModuleHandleWImpl(const char16_t* name) {
  if (!name) return kModule;
  tlsLastError = win::ERROR_MOD_NOT_FOUND;
  return 0;
}

std::atomic<win::DWORD> nextThreadId{0x1000};
thread_local win::DWORD tlsThreadId = 0;

// Numbers a thread the first time it asks: the first gets 0x1000, the next 0x1004. Zero marks a
// thread without a number yet.
win::DWORD GetCurrentThreadIdImpl() {
  if (tlsThreadId == 0) tlsThreadId = nextThreadId.fetch_add(4);
  return tlsThreadId;
}

}  // namespace

void registerKernel(Table& t) {
  def<&FormatMessageWImpl>(t, win::kernel32::FormatMessageW);
  def<&GetModuleHandleWImpl>(t, win::kernel32::GetModuleHandleW);
  def<&GetCurrentThreadIdImpl>(t, win::kernel32::GetCurrentThreadId);
}

// Matches the bare name, whatever the DLL, and the first one registered wins. The walk takes no
// lock, so entries must not be added while it runs.
Entry* find(std::string_view name) {
  for (auto& e : table().entries_)
    if (e->name == name) return e.get();
  return nullptr;
}

std::vector<Entry*> allEntries() {
  std::vector<Entry*> out;
  for (auto& e : table().entries_) out.push_back(e.get());
  return out;
}

void setLastError(win::DWORD code) {
  tlsLastError = code;
}
win::DWORD lastError() {
  return tlsLastError;
}

}  // namespace winsim::detail

// ---- the seam's Linux side ----

namespace win {
namespace detail {

// A function switched off by SetExported gives null just as an unknown name does, so to the caller
// it is simply missing from its DLL.
void* resolve(const char* dll, const char* name) {
  for (auto* e : winsim::detail::allEntries()) {
    if (e->name == name && winsim::detail::sameDll(e->dll, dll))
      return e->exported.load() ? e->fn : nullptr;
  }
  return nullptr;
}

// Lets a caller that keeps a resolved pointer notice that exports have changed. The acquire pairs
// with the release in fetch_add: whoever sees the new number also sees the flags stored before it.
uint64_t exportsGeneration() {
  return winsim::detail::exportsVersion.load(std::memory_order_acquire);
}

void setLastError(DWORD code) {
  winsim::detail::tlsLastError = code;
}

}  // namespace detail

DWORD LastError() {
  return winsim::detail::tlsLastError;
}
void SetLastError(DWORD code) {
  winsim::detail::tlsLastError = code;
}

}  // namespace win

// ---- control panel ----

namespace winsim {

// Sets the fault for one function, replacing an earlier one. A name that is not in the table is
// tried as a COM method, with the second argument true for names such as "ICounter::Add". If
// neither lookup finds an entry, nothing happens.
void Fail(std::string_view function, Fault f) {
  auto* e = detail::find(function);
  if (!e) e = detail::methodEntry(function, function.find("::") != std::string_view::npos);
  if (!e) return;
  std::lock_guard lock(e->mu);
  e->fault = f;
}

void ClearFaults() {
  auto entries = detail::allEntries();
  auto methods = detail::methodEntries();
  entries.insert(entries.end(), methods.begin(), methods.end());
  for (auto* e : entries) {
    std::lock_guard lock(e->mu);
    e->fault.reset();
  }
}

void SetExported(std::string_view function, bool exported) {
  auto* e = detail::find(function);
  if (!e) return;
  // The flag goes first and the version after it. In the other order a reader could take the new
  // version and still resolve by the old flag.
  e->exported = exported;
  detail::exportsVersion.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t Calls(std::string_view function) {
  auto* e = detail::find(function);
  if (!e) e = detail::methodEntry(function, false);
  return e ? e->calls.load() : 0;
}

HandleCounts Handles() {
  HandleCounts c{};
  {
    // The Locked counters need this mutex held. It is released before windows and COM objects are
    // counted, so the totals are not one snapshot while other threads run.
    std::lock_guard lock(detail::screenMu());
    c.screenDCs = detail::liveScreenDCsLocked();
    c.memoryDCs = detail::liveMemoryDCsLocked();
    c.bitmaps = detail::liveBitmapsLocked();
  }
  c.windows = detail::liveWindows();
  c.comObjects = detail::liveComObjects();
  return c;
}

void Reset() {
  ClearFaults();
  for (auto* e : detail::allEntries()) {
    e->exported = true;
    e->calls = 0;
  }
  for (auto* e : detail::methodEntries()) e->calls = 0;
  // One step is enough for all the flags restored above, but it has to follow them, as in
  // SetExported.
  detail::exportsVersion.fetch_add(1, std::memory_order_acq_rel);
  detail::resetDesktop();
  detail::resetGdi();
  detail::resetInput();
  detail::resetWindows();
  detail::resetCom();
  detail::resetMF();
  detail::resetAudio();
}

}  // namespace winsim
