// Shared state of the simulated Windows, private to this library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "win/proc.h"
#include "win/types.h"
#include "winsim/winsim.h"

namespace winsim::detail {

// ---- function table ---------------------------------------------------------

struct Entry {
  std::string dll;
  std::string name;
  void* fn = nullptr;
  std::atomic<bool> exported{true};
  std::atomic<uint64_t> calls{0};
  std::mutex mu;
  std::optional<Fault> fault;

  // The fault for this call, if one strikes.
  std::optional<Fault> take();
};

class Table {
 public:
  Entry* add(const char* dll, const char* name, void* fn);

 private:
  friend Entry* find(std::string_view name);
  friend std::vector<Entry*> allEntries();
  std::vector<std::unique_ptr<Entry>> entries_;
};

Entry* find(std::string_view name);
std::vector<Entry*> allEntries();

void setLastError(win::DWORD code);
win::DWORD lastError();

template <class R>
R fromInt(int64_t v) {
  if constexpr (std::is_pointer_v<R>)
    return reinterpret_cast<R>(static_cast<uintptr_t>(v));
  else
    return static_cast<R>(v);
}

// Wraps an implementation with the bookkeeping every simulated function has:
// a call count and fault injection.
template <auto Impl>
struct Hook;
template <class R, class... A, R (*Impl)(A...)>
struct Hook<Impl> {
  static inline Entry* entry = nullptr;
  static R call(A... a) {
    entry->calls.fetch_add(1, std::memory_order_relaxed);
    if (auto f = entry->take()) {
      setLastError(f->err);
      if constexpr (std::is_void_v<R>)
        return;
      else
        return fromInt<R>(f->ret);
    }
    return Impl(a...);
  }
};

// Registers Impl under the name and DLL of the seam's declaration, checking
// at compile time that the signatures agree.
template <auto Impl, class Sig>
void def(Table& t, const win::Proc<Sig>& p) {
  static_assert(std::is_same_v<decltype(Impl), typename win::Proc<Sig>::Fn>,
                "simulated function does not match the seam's signature");
  Hook<Impl>::entry = t.add(p.Dll(), p.Name(), reinterpret_cast<void*>(&Hook<Impl>::call));
}

void registerDesktop(Table& t);
void registerGdi(Table& t);
void registerInput(Table& t);
void registerWindows(Table& t);
void registerKernel(Table& t);
void registerCom(Table& t);
void registerMF(Table& t);
void registerAudio(Table& t);

// Fault and call bookkeeping of simulated COM methods, by "Interface::Method";
// create makes the entry on first use.
Entry* methodEntry(std::string_view name, bool create);
std::vector<Entry*> methodEntries();

void resetDesktop();
void resetGdi();
void resetInput();
void resetWindows();
void resetCom();
void resetMF();
void resetAudio();

// ---- the desktop -------------------------------------------------------------

// One lock for the desktop, the framebuffer and the GDI objects.
std::mutex& screenMu();

// The virtual desktop's bounding box in physical pixels.
win::RECT virtualRectLocked();
win::RECT primaryRectLocked();
// Brings the framebuffer up to date and gives its pixels (0x00RRGGBB) with
// the virtual rectangle they cover.
const uint32_t* framebufferLocked(win::RECT& bounds);
// Cursor state for GDI.
struct CursorState {
  int32_t x, y;
  bool shown;
  CursorShape shape;
};
CursorState cursorLocked();
const CursorImage& cursorImage(CursorShape s);
win::HCURSOR cursorHandle(CursorShape s);
std::optional<CursorShape> shapeOfHandle(win::HCURSOR h);

int64_t liveBitmapsLocked();
int64_t liveScreenDCsLocked();
int64_t liveMemoryDCsLocked();
int64_t liveWindows();
// Changes whenever a window appears, goes or changes its text or state.
uint64_t windowsGeneration();
int64_t liveComObjects();

// A bitmap for GetIconInfo (caller deletes it); screenMu held.
win::HBITMAP newBitmapLocked(int32_t w, int32_t h, int32_t bpp);

// Input effects on the desktop (SendInput).
void moveCursorLocked(int32_t x, int32_t y);
void typeScanLocked(uint16_t scan, bool ext, bool up);
void typeUnicodeLocked(char16_t c, bool up);
void buttonLocked(int which, bool down);
void wheelLocked(int32_t amount, bool horizontal);
// Writes the input state to the file WriteStateTo named, if any.
void writeStateLocked();

// Injected input reaches windows as a user's would. An open message box
// asked for the foreground: the keyboard goes to it (Enter or Space press
// its default button) instead of the desktop; a left click released over
// one of its buttons presses that button. Both return true when a box took
// the input. Called with screenMu held (they take the windows' lock).
bool keyToMessageBox(uint16_t scan, char16_t unit, bool up);
bool clickOnMessageBox(int32_t x, int32_t y);

// Processor time of the calling thread, and what the simulation itself
// spends (WriteStatsTo).
int64_t threadCpuNs();
void countEncoderCpu(int64_t ns);
void countDesktopCpu(int64_t ns);
// The size of the screen's pixel buffers, which the real desktop keeps
// outside the agent's process.
void countDesktopBytes(int64_t bytes);
// One input record SendInput injected (for the benchmarks' count).
void countInput(bool keyboard);

}  // namespace winsim::detail
