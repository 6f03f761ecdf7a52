/*
 * Simulates the ole32 calls that enter COM, create objects and manage task memory. A thread joins
 * the multithreaded apartment, or a usage reference keeps it alive; CoCreateInstanceImpl needs one
 * of the two before it looks up the class ID in the list that RegisterComClass fills and hands
 * over to the factory found there. ComObject::Enter counts a method call in an entry kept by name
 * and may give a forced result in place of the real one. The class list and the entries have a
 * mutex each, and registerCom puts the functions into the table.
 */
#include "winsim/com.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal.h"
#include "win/api.h"

namespace winsim {

namespace {

// Counts threads inside the apartment, not calls: a thread that initialises twice adds one.
std::atomic<int64_t> apartments{0};
// A thread that ends leaves the apartment, whether or not it said so.
struct ThreadInits {
  int count = 0;
  ~ThreadInits() {
    if (count > 0) apartments.fetch_sub(1);
  }
};
thread_local ThreadInits threadInits;
// References taken with CoIncrementMTAUsage.
std::atomic<int64_t> mtaUsage{0};

struct Classes {
  std::mutex mu;
  std::vector<std::pair<win::GUID, ClassFactory>> list;
};
Classes& classes() {
  static auto* c = new Classes;
  return *c;
}

struct Methods {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<detail::Entry>, std::less<>> byName;
};
Methods& methods() {
  static auto* m = new Methods;
  return *m;
}

win::HRESULT CoInitializeExImpl(void* reserved, win::DWORD mode) {
  if (reserved) return win::E_INVALIDARG;
  if (mode != win::ole32::COINIT_MULTITHREADED) {
    // Only the multithreaded apartment is simulated.
    return win::E_INVALIDARG;
  }
  // A repeated call returns S_FALSE yet still raises the count, so it needs its own
  // CoUninitialize: after two calls, the first uninitialize leaves the thread in the apartment.
  if (threadInits.count++ > 0) return win::S_FALSE;
  apartments.fetch_add(1);
  return win::S_OK;
}

void CoUninitializeImpl() {
  if (threadInits.count == 0) return;
  if (--threadInits.count == 0) apartments.fetch_sub(1);
}

// Keeps the multithreaded apartment alive without any thread in it.
win::HRESULT CoIncrementMTAUsageImpl(void** cookie) {
  if (!cookie) return win::E_POINTER;
  mtaUsage.fetch_add(1);
  *cookie = &mtaUsage;
  return win::S_OK;
}

win::HRESULT CoCreateInstanceImpl(const win::GUID* clsid, void* outer, win::DWORD context,
                                  const win::GUID* iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!clsid || !iid || (context & win::ole32::CLSCTX_INPROC_SERVER) == 0) return win::E_INVALIDARG;
  if (outer) return static_cast<win::HRESULT>(0x80040110);  // CLASS_E_NOAGGREGATION
  if (apartments.load() == 0 && mtaUsage.load() == 0) return win::ole32::CO_E_NOTINITIALIZED;
  ClassFactory create;
  {
    // The factory is copied out so that it runs without the lock and may itself create or register
    // classes.
    std::lock_guard lock(classes().mu);
    for (auto& [id, f] : classes().list)
      if (id == *clsid) create = f;
  }
  if (!create) return win::ole32::REGDB_E_CLASSNOTREG;
  return create(*iid, out);
}

void* CoTaskMemAllocImpl(size_t n) {
  // malloc(0) may return null, which a caller would take for lack of memory.
  return std::malloc(n ? n : 1);
}
void CoTaskMemFreeImpl(void* p) {
  std::free(p);
}

}  // namespace

// Registering a class ID again replaces its factory, so the list holds one entry per class.
void RegisterComClass(const win::GUID& clsid, ClassFactory create) {
  std::lock_guard lock(classes().mu);
  for (auto& [id, f] : classes().list) {
    if (id == clsid) {
      f = std::move(create);
      return;
    }
  }
  classes().list.emplace_back(clsid, std::move(create));
}

int64_t ComApartments() {
  return apartments.load();
}

// No value tells the caller to run the method as usual. Inside a QuietCalls scope the call is
// neither counted nor given a forced result.
std::optional<win::HRESULT> ComObject::Enter(const char* method) {
  if (QuietCalls::Active()) return std::nullopt;
  auto* e = detail::methodEntry(method, true);
  e->calls.fetch_add(1, std::memory_order_relaxed);
  if (auto f = e->take()) return static_cast<win::HRESULT>(f->ret);
  return std::nullopt;
}

}  // namespace winsim

namespace winsim::detail {

int64_t liveComObjects() {
  return LiveComObjects();
}

// The map owns entries through unique_ptr, so the pointer stays good when others are added after
// the lock is released.
Entry* methodEntry(std::string_view name, bool create) {
  auto& m = methods();
  std::lock_guard lock(m.mu);
  auto it = m.byName.find(name);
  if (it != m.byName.end()) return it->second.get();
  if (!create) return nullptr;
  auto e = std::make_unique<Entry>();
  e->name = std::string(name);
  auto* p = e.get();
  m.byName.emplace(std::string(name), std::move(e));
  return p;
}

std::vector<Entry*> methodEntries() {
  auto& m = methods();
  std::lock_guard lock(m.mu);
  std::vector<Entry*> out;
  for (auto& [_, e] : m.byName) out.push_back(e.get());
  return out;
}

void registerCom(Table& t) {
  def<&CoInitializeExImpl>(t, win::ole32::CoInitializeEx);
  def<&CoUninitializeImpl>(t, win::ole32::CoUninitialize);
  def<&CoIncrementMTAUsageImpl>(t, win::ole32::CoIncrementMTAUsage);
  def<&CoCreateInstanceImpl>(t, win::ole32::CoCreateInstance);
  def<&CoTaskMemAllocImpl>(t, win::ole32::CoTaskMemAlloc);
  def<&CoTaskMemFreeImpl>(t, win::ole32::CoTaskMemFree);
}

void resetCom() {}

}  // namespace winsim::detail
