// The seam on Windows: the system loader resolves the names.
#include <map>
#include <mutex>
#include <string>

#include "win/error.h"
#include "win/proc.h"

extern "C" {
__declspec(dllimport) void* LoadLibraryW(const wchar_t* name);
__declspec(dllimport) void* GetProcAddress(void* module, const char* name);
__declspec(dllimport) uint32_t GetLastError();
__declspec(dllimport) void SetLastError(uint32_t code);
}

namespace win {
namespace detail {

// The lock covers both lookup and load, so threads asking for the same DLL name load it once. A
// failed load is remembered as null and not tried again. Modules are never unloaded here, which
// keeps the returned addresses valid.
void* resolve(const char* dll, const char* name) {
  static std::mutex mu;
  static std::map<std::string, void*> modules;
  void* module = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = modules.find(dll);
    if (it != modules.end()) {
      module = it->second;
    } else {
      std::wstring wide(dll, dll + std::char_traits<char>::length(dll));  // DLL names are ASCII
      module = LoadLibraryW(wide.c_str());
      modules.emplace(dll, module);
    }
  }
  // The lock is already released: it protects the map, and the module pointer is a local copy.
  if (!module) return nullptr;
  return GetProcAddress(module, name);
}

uint64_t exportsGeneration() {
  return 0;
}

void setLastError(DWORD code) {
  ::SetLastError(code);
}

}  // namespace detail

DWORD LastError() {
  return ::GetLastError();
}
void SetLastError(DWORD code) {
  ::SetLastError(code);
}

}  // namespace win
