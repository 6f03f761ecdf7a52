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

// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND): the result of calling an
// HRESULT function the system does not export.
inline constexpr int32_t kProcNotFound = static_cast<int32_t>(0x8007007F);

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
  using Value = std::conditional_t<std::is_void_v<R>, int, R>;

  // missing: what a call returns when the function is not exported. Zero
  // fits functions that report failure as 0; functions that return an
  // HRESULT, where 0 is success, pass kProcNotFound.
  constexpr Proc(const char* dll, const char* name, Value missing = Value{})
      : dll_(dll), name_(name), missing_(missing) {}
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

  // Calls the function. A missing function returns the missing value with
  // the last error ERROR_PROC_NOT_FOUND, the way a failed call would.
  R operator()(A... a) const {
    Fn f = Get();
    if (!f) {
      detail::setLastError(ERROR_PROC_NOT_FOUND);
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return missing_;
      }
    }
    return f(a...);
  }

 private:
  const char* dll_;
  const char* name_;
  Value missing_;
  mutable std::atomic<void*> fn_{nullptr};
  mutable std::atomic<uint64_t> gen_{0};
};

}  // namespace win
