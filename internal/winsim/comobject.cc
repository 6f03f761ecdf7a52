// The simulated COM object model: an object is a pointer to its method
// table. Shared by the simulated Windows and the stand-in encoder DLL that
// runs under Wine.
#include <atomic>

#include "winsim/com.h"

namespace winsim {

namespace {
std::atomic<int64_t> live{0};
// A depth, not a flag, so that scopes can nest: two make 2, and leaving the inner one leaves 1,
// still quiet.
thread_local int quietDepth = 0;

constexpr win::HRESULT E_NOTIMPL = static_cast<win::HRESULT>(0x80004001);
win::HRESULT stub(void*) {
  return E_NOTIMPL;
}
}  // namespace

ComObject::ComObject(std::vector<void*> methods, std::vector<win::GUID> iids)
    : iids_(std::move(iids)) {
  // The three IUnknown methods take slots 0 to 2, so methods[0] lands in slot 3.
  table_ = {reinterpret_cast<void*>(&queryInterface), reinterpret_cast<void*>(&addRef),
            reinterpret_cast<void*>(&release)};
  table_.insert(table_.end(), methods.begin(), methods.end());
  // Must come after the insert, which could move the table's storage and leave a dangling pointer
  // here.
  header_ = {table_.data(), this};
  live.fetch_add(1);
}

ComObject::~ComObject() {
  live.fetch_sub(1);
}

uint32_t ComObject::AddRef() {
  return refs_.fetch_add(1) + 1;
}

uint32_t ComObject::Release() {
  // Kept in a local because the object is gone after the delete.
  uint32_t n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

// A listed interface is answered with the same pointer, so all of them share one method table.
// Success adds a reference that the caller must release.
win::HRESULT ComObject::queryInterface(void* ptr, const win::GUID* iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!iid) return win::E_INVALIDARG;
  ComObject* self = Self<ComObject>(ptr);
  bool known = *iid == win::IID_IUnknown;
  for (const auto& g : self->iids_) known = known || g == *iid;
  if (!known) return self->QueryOther(*iid, out);
  self->AddRef();
  *out = ptr;
  return win::S_OK;
}

win::HRESULT ComObject::QueryOther(const win::GUID&, void**) {
  return win::E_NOINTERFACE;
}

uint32_t ComObject::addRef(void* ptr) {
  return Self<ComObject>(ptr)->AddRef();
}
uint32_t ComObject::release(void* ptr) {
  return Self<ComObject>(ptr)->Release();
}

int64_t LiveComObjects() {
  return live.load();
}

QuietCalls::QuietCalls() {
  quietDepth++;
}
QuietCalls::~QuietCalls() {
  quietDepth--;
}
bool QuietCalls::Active() {
  return quietDepth > 0;
}

namespace detail {
void* notImplemented() {
  return reinterpret_cast<void*>(&stub);
}
}  // namespace detail

}  // namespace winsim
