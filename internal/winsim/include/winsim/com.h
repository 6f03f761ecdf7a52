// Simulated COM objects: a pointer to a method table whose first three
// entries are IUnknown's, then the interface's methods by position, so that
// callers use them through win::mcall exactly as they use Windows' objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "win/com.h"

namespace winsim {

class ComObject {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // The COM pointer handed to callers; its first word is the method table.
  void* Ptr() { return &header_; }

  // The object behind a COM pointer made by Ptr().
  template <class T>
  static T* Self(void* ptr) {
    return static_cast<T*>(static_cast<Header*>(ptr)->self);
  }

  uint32_t AddRef();
  uint32_t Release();

 protected:
  // methods: the interface's entries after IUnknown, made with Method<>;
  // iids: the interfaces QueryInterface answers for (IUnknown always).
  ComObject(std::vector<void*> methods, std::vector<win::GUID> iids);
  virtual ~ComObject();

  // A method table entry that calls member function M of the derived class.
  template <auto M>
  static void* Method() {
    return reinterpret_cast<void*>(&Thunk<M>::call);
  }

  // Bookkeeping at the top of a simulated method: counts the call under its
  // name ("IMFTransform::ProcessInput") for winsim::Calls, and gives the
  // result to return when a test made it fail with winsim::Fail.
  static std::optional<win::HRESULT> Enter(const char* method);

  // QueryInterface for an interface that is not in iids, for objects whose
  // other interfaces are separate objects with their own method tables.
  virtual win::HRESULT QueryOther(const win::GUID& iid, void** out);

 private:
  struct Header {
    void* const* table;
    ComObject* self;
  };
  template <auto M>
  struct Thunk;
  template <class T, class R, class... A, R (T::*M)(A...)>
  struct Thunk<M> {
    static R call(void* ptr, A... a) { return (static_cast<T*>(Self<ComObject>(ptr))->*M)(a...); }
  };

  static win::HRESULT queryInterface(void* ptr, const win::GUID* iid, void** out);
  static uint32_t addRef(void* ptr);
  static uint32_t release(void* ptr);

  Header header_;
  std::vector<void*> table_;
  std::vector<win::GUID> iids_;
  std::atomic<uint32_t> refs_{1};
};

// While one is alive on a thread, that thread's calls to simulated COM
// objects are neither counted nor faulted: an object's own use of other
// objects (the encoder transform reading a sample) stays out of its caller's
// view, as it does on Windows.
class QuietCalls {
 public:
  QuietCalls();
  ~QuietCalls();
  QuietCalls(const QuietCalls&) = delete;
  QuietCalls& operator=(const QuietCalls&) = delete;
  static bool Active();
};

// COM objects alive now, for leak checks.
int64_t LiveComObjects();

// What CoCreateInstance does for a class: make a new object answering iid
// (one reference for the caller) or return a failure.
using ClassFactory = std::function<win::HRESULT(const win::GUID& iid, void** out)>;
// Registers (or replaces) a class; unknown classes give REGDB_E_CLASSNOTREG.
void RegisterComClass(const win::GUID& clsid, ClassFactory create);

// Threads between CoInitializeEx and CoUninitialize now. CoCreateInstance
// needs one somewhere in the process (threads join the process's
// multithreaded apartment implicitly, as on Windows).
int64_t ComApartments();

}  // namespace winsim
