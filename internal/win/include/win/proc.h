// Binding of Windows functions by DLL and function name at first use. On
// Windows this is LoadLibraryW + GetProcAddress; on Linux the names resolve
// to the simulated Windows. A function the system does not export is a value
// the caller can test (Exists), so the program still starts on older Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "win/types.h"

namespace win {

namespace detail {
// The address of the function, or nullptr when the DLL or function is missing.
void* resolve(const char* dll, const char* name);
// Changes whenever the set of exported functions may have changed; on
// Windows it never does, so a resolved address stays valid for good.
uint64_t exportsGeneration();
// Sets the calling thread's last error (used when calling a missing function).
void setLastError(DWORD code);
}  // namespace detail

template <class Sig>
class Proc;

template <class R, class... A>
class Proc<R(A...)> {
 public:
  using Fn = R (*)(A...);

  constexpr Proc(const char* dll, const char* name) : dll_(dll), name_(name) {}
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  const char* Dll() const { return dll_; }
  const char* Name() const { return name_; }

  // The bound function, or nullptr when the system does not export it.
  Fn Get() const {
    uint64_t gen = detail::exportsGeneration() + 1;  // 0 means "never resolved"
    if (gen_.load(std::memory_order_acquire) != gen) {
      // Two threads may race here; both store the same address.
      fn_.store(detail::resolve(dll_, name_), std::memory_order_relaxed);
      gen_.store(gen, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn_.load(std::memory_order_relaxed));
  }
  bool Exists() const { return Get() != nullptr; }

  // Calls the function. A missing function returns a zero result with the
  // last error ERROR_PROC_NOT_FOUND, the way a failed call would.
  R operator()(A... a) const {
    Fn f = Get();
    if (!f) {
      detail::setLastError(ERROR_PROC_NOT_FOUND);
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    return f(a...);
  }

 private:
  const char* dll_;
  const char* name_;
  mutable std::atomic<void*> fn_{nullptr};
  mutable std::atomic<uint64_t> gen_{0};
};

}  // namespace win
