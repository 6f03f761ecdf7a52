// Simulated Media Foundation platform: MFStartup, media types, samples and
// memory buffers, with the method tables of IMFMediaType, IMFSample and
// IMFMediaBuffer at their published positions.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "mfobjects.h"
#include "win/api.h"

namespace winsim::detail {

namespace {

// Gives code that calls Media Foundation the objects it passes to an encoder: typed attribute
// stores, media types, samples and the memory buffers a sample holds. MediaType and Sample both
// build on Attributes, whose method slots come first in their tables. Nearly every method first
// asks for an injected fault, then checks its pointers, then takes the object's mutex, and answers
// with an HRESULT. Lifetimes run on reference counts: a sample keeps one reference for each buffer
// in its list, and buffers handed out through its COM methods carry a further one for the caller.
// registerMF connects all this to the function table and the COM class list.
constexpr win::HRESULT MF_E_BAD_STARTUP_VERSION = static_cast<win::HRESULT>(0xC00D36E3);
constexpr win::HRESULT MF_E_NO_SAMPLE_TIMESTAMP = static_cast<win::HRESULT>(0xC00D36C9);
constexpr win::HRESULT MF_E_NO_SAMPLE_DURATION = static_cast<win::HRESULT>(0xC00D36CA);
constexpr win::HRESULT MF_E_INVALIDINDEX = static_cast<win::HRESULT>(0xC00D36BF);
constexpr win::HRESULT MF_E_INVALIDTYPE = static_cast<win::HRESULT>(0xC00D36BD);

// Accepts a high word of 0 to 2 with a low word of exactly 0x0070: 0x00020070 passes, 0x00030070
// fails on the high word and 0x00020071 on the low one. Flags may be 0 or 1. Nothing is recorded,
// so the other functions here do not check that startup took place.
win::HRESULT MFStartupImpl(win::DWORD version, win::DWORD flags) {
  // The high word is the SDK version, the low word the API version.
  if ((version >> 16) > 2 || (version & 0xFFFF) != 0x0070) return MF_E_BAD_STARTUP_VERSION;
  if (flags > 1) return win::E_INVALIDARG;
  return win::S_OK;
}

// No AddRef here: the reference the object is created with passes to the caller, who ends its life
// with Release. The sample and buffer creators below do the same.
win::HRESULT MFCreateMediaTypeImpl(void** out) {
  if (!out) return win::E_POINTER;
  *out = (new MediaType)->Ptr();
  return win::S_OK;
}

win::HRESULT MFCreateSampleImpl(void** out) {
  if (!out) return win::E_POINTER;
  *out = (new Sample)->Ptr();
  return win::S_OK;
}

// A maxLength of 0 is accepted: the constructor then allocates one byte, so Lock still has an
// address to give, while the reported maximum stays 0.
win::HRESULT MFCreateMemoryBufferImpl(win::DWORD maxLength, void** out) {
  if (!out) return win::E_POINTER;
  *out = (new MemoryBuffer(maxLength))->Ptr();
  return win::S_OK;
}

}  // namespace

// ---- IMFMediaBuffer ----

MemoryBuffer::MemoryBuffer(uint32_t maxLength)
    : ComObject(
          {
              Method<&MemoryBuffer::lock>(),              // 3
              Method<&MemoryBuffer::unlock>(),            // 4
              Method<&MemoryBuffer::getCurrentLength>(),  // 5
              Method<&MemoryBuffer::setCurrentLength>(),  // 6
              Method<&MemoryBuffer::getMaxLength>(),      // 7
          },
          {kIIDMFMediaBuffer}),
      bytes(new uint8_t[maxLength ? maxLength : 1]),
      maxLength(maxLength) {}

// Locks are counted, not exclusive: several may be outstanding, and each returns the same address.
// The mutex covers only this call, not the time the caller spends writing through the pointer.
// Both lengths are optional outputs.
win::HRESULT MemoryBuffer::lock(uint8_t** ptr, win::DWORD* maxLength, win::DWORD* current) {
  if (auto f = Enter("IMFMediaBuffer::Lock")) return *f;
  if (!ptr) return win::E_POINTER;
  std::lock_guard l(mu);
  locks++;
  *ptr = bytes.get();
  // The parameter hides the member of the same name, so this-> is needed to reach the buffer's own
  // size.
  if (maxLength) *maxLength = this->maxLength;
  if (current) *current = length;
  return win::S_OK;
}

win::HRESULT MemoryBuffer::unlock() {
  if (auto f = Enter("IMFMediaBuffer::Unlock")) return *f;
  std::lock_guard l(mu);
  // Every Unlock must pair with an earlier Lock; an extra one fails and leaves the count at 0
  // instead of wrapping below it.
  if (locks == 0) return win::E_FAIL;  // not locked
  locks--;
  return win::S_OK;
}

win::HRESULT MemoryBuffer::getCurrentLength(win::DWORD* n) {
  if (auto f = Enter("IMFMediaBuffer::GetCurrentLength")) return *f;
  if (!n) return win::E_POINTER;
  std::lock_guard l(mu);
  *n = length;
  return win::S_OK;
}

// Only the length changes; the bytes are neither cleared nor moved. The limit itself is allowed:
// with a maximum of 100, a length of 100 is taken and 101 is refused, leaving the old length in
// place.
win::HRESULT MemoryBuffer::setCurrentLength(win::DWORD n) {
  if (auto f = Enter("IMFMediaBuffer::SetCurrentLength")) return *f;
  std::lock_guard l(mu);
  if (n > maxLength) return win::E_INVALIDARG;
  length = n;
  return win::S_OK;
}

win::HRESULT MemoryBuffer::getMaxLength(win::DWORD* n) {
  if (auto f = Enter("IMFMediaBuffer::GetMaxLength")) return *f;
  // No mutex is taken, since the methods here only read the maximum once the constructor has set
  // it.
  if (!n) return win::E_POINTER;
  *n = maxLength;
  return win::S_OK;
}

// ---- IMFAttributes ----

namespace {
// Puts the derived interface's methods after the shared ones. The order matters because callers
// find methods by position: the 30 attribute entries fill slots 3 to 32, so the first entry of the
// second list lands in slot 33.
std::vector<void*> concat(std::vector<void*> a, const std::vector<void*>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

Attributes::Attributes(const char* iface, std::vector<void*> more, std::vector<win::GUID> iids)
    : ComObject(concat(
                    {
                        notImplemented(),                       // 3 GetItem
                        notImplemented(),                       // 4 GetItemType
                        notImplemented(),                       // 5 CompareItem
                        notImplemented(),                       // 6 Compare
                        Method<&Attributes::getUINT32>(),       // 7
                        Method<&Attributes::getUINT64>(),       // 8
                        notImplemented(),                       // 9 GetDouble
                        Method<&Attributes::getGUID>(),         // 10
                        notImplemented(),                       // 11 GetStringLength
                        notImplemented(),                       // 12 GetString
                        notImplemented(),                       // 13 GetAllocatedString
                        notImplemented(),                       // 14 GetBlobSize
                        notImplemented(),                       // 15 GetBlob
                        notImplemented(),                       // 16 GetAllocatedBlob
                        notImplemented(),                       // 17 GetUnknown
                        notImplemented(),                       // 18 SetItem
                        Method<&Attributes::deleteItem>(),      // 19
                        Method<&Attributes::deleteAllItems>(),  // 20
                        Method<&Attributes::setUINT32>(),       // 21
                        Method<&Attributes::setUINT64>(),       // 22
                        notImplemented(),                       // 23 SetDouble
                        Method<&Attributes::setGUID>(),         // 24
                        notImplemented(),                       // 25 SetString
                        notImplemented(),                       // 26 SetBlob
                        notImplemented(),                       // 27 SetUnknown
                        notImplemented(),                       // 28 LockStore
                        notImplemented(),                       // 29 UnlockStore
                        Method<&Attributes::getCount>(),        // 30
                        notImplemented(),                       // 31 GetItemByIndex
                        notImplemented(),                       // 32 CopyAllItems
                    },
                    more),
                std::move(iids)),
      iface_(iface) {}

// Builds the bookkeeping name from the interface the object was made as, so a fault set on
// "IMFSample::GetCount" does not strike the same code running for a media type. A returned value
// is the fault's result, which the caller must pass straight back.
std::optional<win::HRESULT> Attributes::enter(const char* method) {
  std::string name = std::string(iface_) + "::" + method;
  return Enter(name.c_str());
}

// Takes the mutex itself and returns a copy, so the value stays usable after the mutex is
// released, even if another thread replaces or deletes the item. The getters therefore call it
// without holding mu_.
std::optional<Attributes::Value> Attributes::Get(const win::GUID& key) {
  std::lock_guard l(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

win::HRESULT Attributes::getUINT32(const win::GUID* key, uint32_t* v) {
  if (auto f = enter("GetUINT32")) return *f;
  if (!key || !v) return win::E_POINTER;
  auto got = Get(*key);
  if (!got) return win::mfplat::MF_E_ATTRIBUTENOTFOUND;
  // There is no conversion between kinds: a key stored with SetUINT64 is refused here even if its
  // value would fit in 32 bits. The narrowing below loses nothing, because a U32 item was stored
  // from a 32-bit value.
  if (got->kind != Value::U32) return MF_E_INVALIDTYPE;
  *v = static_cast<uint32_t>(got->u);
  return win::S_OK;
}

win::HRESULT Attributes::getUINT64(const win::GUID* key, uint64_t* v) {
  if (auto f = enter("GetUINT64")) return *f;
  if (!key || !v) return win::E_POINTER;
  auto got = Get(*key);
  if (!got) return win::mfplat::MF_E_ATTRIBUTENOTFOUND;
  if (got->kind != Value::U64) return MF_E_INVALIDTYPE;
  *v = got->u;
  return win::S_OK;
}

win::HRESULT Attributes::getGUID(const win::GUID* key, win::GUID* v) {
  if (auto f = enter("GetGUID")) return *f;
  if (!key || !v) return win::E_POINTER;
  auto got = Get(*key);
  if (!got) return win::mfplat::MF_E_ATTRIBUTENOTFOUND;
  if (got->kind != Value::Guid) return MF_E_INVALIDTYPE;
  *v = got->g;
  return win::S_OK;
}

win::HRESULT Attributes::deleteItem(const win::GUID* key) {
  if (auto f = enter("DeleteItem")) return *f;
  if (!key) return win::E_POINTER;
  std::lock_guard l(mu_);
  // Erasing a key that is not present does nothing and still succeeds.
  items_.erase(*key);
  return win::S_OK;
}

win::HRESULT Attributes::deleteAllItems() {
  if (auto f = enter("DeleteAllItems")) return *f;
  std::lock_guard l(mu_);
  // Clears the attributes only. On a sample, the buffers, time, duration and flags are held apart
  // from items_ and remain.
  items_.clear();
  return win::S_OK;
}

// Shared by the three typed setters; method is the name used for fault lookup. Setting an existing
// key replaces both its value and its kind, so a key can change from U32 to Guid.
win::HRESULT Attributes::set(const char* method, const win::GUID* key, Value v) {
  if (auto f = enter(method)) return *f;
  if (!key) return win::E_POINTER;
  std::lock_guard l(mu_);
  items_[*key] = v;
  return win::S_OK;
}

win::HRESULT Attributes::setUINT32(const win::GUID* key, uint32_t v) {
  // The braces fill kind, number and GUID in that order; the part that the kind does not use is
  // left zero.
  return set("SetUINT32", key, {Value::U32, v, {}});
}
win::HRESULT Attributes::setUINT64(const win::GUID* key, uint64_t v) {
  return set("SetUINT64", key, {Value::U64, v, {}});
}
win::HRESULT Attributes::setGUID(const win::GUID* key, const win::GUID* v) {
  // This check cannot wait for set, because *v is read to build the argument before set runs.
  if (!v) return win::E_POINTER;
  return set("SetGUID", key, {Value::Guid, 0, *v});
}

win::HRESULT Attributes::getCount(uint32_t* n) {
  if (auto f = enter("GetCount")) return *f;
  if (!n) return win::E_POINTER;
  std::lock_guard l(mu_);
  *n = static_cast<uint32_t>(items_.size());
  return win::S_OK;
}

// ---- IMFMediaType ----

MediaType::MediaType()
    : Attributes("IMFMediaType",
                 {
                     Method<&MediaType::getMajorType>(),  // 33
                     notImplemented(),                    // 34 IsCompressedFormat
                     notImplemented(),                    // 35 IsEqual
                     notImplemented(),                    // 36 GetRepresentation
                     notImplemented(),                    // 37 FreeRepresentation
                 },
                 {kIIDMFAttributes, kIIDMFMediaType}) {}

win::HRESULT MediaType::getMajorType(win::GUID* g) {
  if (auto f = enter("GetMajorType")) return *f;
  if (!g) return win::E_POINTER;
  // The major type is an ordinary attribute, so SetGUID on that key is what makes this succeed. A
  // value of the wrong kind is reported as not found, unlike in getGUID, which answers
  // MF_E_INVALIDTYPE.
  auto v = Get(kMajorType);
  if (!v || v->kind != Value::Guid) return win::mfplat::MF_E_ATTRIBUTENOTFOUND;
  *g = v->g;
  return win::S_OK;
}

// ---- IMFSample ----

Sample::Sample()
    : Attributes("IMFSample",
                 {
                     Method<&Sample::getSampleFlags>(),             // 33
                     Method<&Sample::setSampleFlags>(),             // 34
                     Method<&Sample::getSampleTime>(),              // 35
                     Method<&Sample::setSampleTime>(),              // 36
                     Method<&Sample::getSampleDuration>(),          // 37
                     Method<&Sample::setSampleDuration>(),          // 38
                     Method<&Sample::getBufferCount>(),             // 39
                     Method<&Sample::getBufferByIndex>(),           // 40
                     Method<&Sample::convertToContiguousBuffer>(),  // 41
                     Method<&Sample::addBuffer>(),                  // 42
                     Method<&Sample::removeBufferByIndex>(),        // 43
                     Method<&Sample::removeAllBuffers>(),           // 44
                     Method<&Sample::getTotalLength>(),             // 45
                     notImplemented(),                              // 46 CopyToBuffer
                 },
                 {kIIDMFAttributes, kIIDMFSample}) {}

// Gives back the one reference held for each list entry. A buffer that the caller still references
// outlives the sample.
Sample::~Sample() {
  for (auto* b : buffers_) b->Release();
}

// The list is a copy, but its pointers carry no extra references: they are good only while the
// sample, or someone else, keeps the buffers alive.
std::vector<MemoryBuffer*> Sample::Buffers() {
  std::lock_guard l(mu_);
  return buffers_;
}

win::HRESULT Sample::getSampleFlags(win::DWORD* f) {
  if (auto r = enter("GetSampleFlags")) return *r;
  if (!f) return win::E_POINTER;
  std::lock_guard l(mu_);
  *f = flags_;
  return win::S_OK;
}

win::HRESULT Sample::setSampleFlags(win::DWORD f) {
  if (auto r = enter("SetSampleFlags")) return *r;
  std::lock_guard l(mu_);
  // Stored as given; no bit is checked or acted on here.
  flags_ = f;
  return win::S_OK;
}

win::HRESULT Sample::getSampleTime(int64_t* t) {
  if (auto r = enter("GetSampleTime")) return *r;
  if (!t) return win::E_POINTER;
  std::lock_guard l(mu_);
  // An unset time differs from a time of 0: a fresh sample fails here, while one set to 0 returns
  // 0 with S_OK. The duration follows the same rule.
  if (!time) return MF_E_NO_SAMPLE_TIMESTAMP;
  *t = *time;
  return win::S_OK;
}

win::HRESULT Sample::setSampleTime(int64_t t) {
  if (auto r = enter("SetSampleTime")) return *r;
  std::lock_guard l(mu_);
  time = t;
  return win::S_OK;
}

win::HRESULT Sample::getSampleDuration(int64_t* d) {
  if (auto r = enter("GetSampleDuration")) return *r;
  if (!d) return win::E_POINTER;
  std::lock_guard l(mu_);
  if (!duration) return MF_E_NO_SAMPLE_DURATION;
  *d = *duration;
  return win::S_OK;
}

win::HRESULT Sample::setSampleDuration(int64_t d) {
  if (auto r = enter("SetSampleDuration")) return *r;
  std::lock_guard l(mu_);
  duration = d;
  return win::S_OK;
}

win::HRESULT Sample::getBufferCount(win::DWORD* n) {
  if (auto r = enter("GetBufferCount")) return *r;
  if (!n) return win::E_POINTER;
  std::lock_guard l(mu_);
  *n = static_cast<win::DWORD>(buffers_.size());
  return win::S_OK;
}

win::HRESULT Sample::getBufferByIndex(win::DWORD i, void** out) {
  if (auto r = enter("GetBufferByIndex")) return *r;
  if (!out) return win::E_POINTER;
  std::lock_guard l(mu_);
  if (i >= buffers_.size()) return MF_E_INVALIDINDEX;
  // The caller gets its own reference and must release it. Taking it under the mutex keeps another
  // thread from removing the buffer between the lookup and the AddRef.
  buffers_[i]->AddRef();
  *out = buffers_[i]->Ptr();
  return win::S_OK;
}

win::HRESULT Sample::convertToContiguousBuffer(void** out) {
  if (auto r = enter("ConvertToContiguousBuffer")) return *r;
  if (!out) return win::E_POINTER;
  *out = nullptr;
  std::lock_guard l(mu_);
  if (buffers_.empty()) return win::E_FAIL;
  // A single buffer is already contiguous, so it is returned as it is, without a copy; the caller
  // then shares memory with the sample.
  if (buffers_.size() > 1) {
    // Windows copies the data into one new buffer that replaces the others.
    uint32_t total = 0;
    for (auto* b : buffers_) total += b->length;
    auto* joined = new MemoryBuffer(total);
    for (auto* b : buffers_) {
      std::lock_guard bl(b->mu);
      // The joined length doubles as the write offset. With buffers holding 100 and 50 bytes, the
      // new one has room for 150: the first copy goes to offset 0, the second to offset 100, and
      // the length ends at 150. Unused space at the end of a source buffer is not carried over.
      std::memcpy(joined->bytes.get() + joined->length, b->bytes.get(), b->length);
      joined->length += b->length;
      b->Release();
    }
    // The new buffer's creation reference becomes the sample's own, so there is no AddRef at this
    // point; the one that follows is for the caller.
    buffers_ = {joined};
  }
  buffers_[0]->AddRef();
  *out = buffers_[0]->Ptr();
  return win::S_OK;
}

win::HRESULT Sample::addBuffer(void* buffer) {
  if (auto r = enter("AddBuffer")) return *r;
  if (!buffer) return win::E_POINTER;
  // The pointer is turned back into a MemoryBuffer without any check of its type, so it must come
  // from this simulation's own buffers.
  auto* b = Self<MemoryBuffer>(buffer);
  // The sample's own reference, which lets the caller release the buffer straight after adding it.
  // Adding the same buffer twice makes two entries with a reference each.
  b->AddRef();
  std::lock_guard l(mu_);
  buffers_.push_back(b);
  return win::S_OK;
}

win::HRESULT Sample::removeBufferByIndex(win::DWORD i) {
  if (auto r = enter("RemoveBufferByIndex")) return *r;
  std::lock_guard l(mu_);
  if (i >= buffers_.size()) return MF_E_INVALIDINDEX;
  buffers_[i]->Release();
  // Later buffers move down one place: after index 0 of three is removed, the former index 1
  // answers to 0.
  buffers_.erase(buffers_.begin() + i);
  return win::S_OK;
}

win::HRESULT Sample::removeAllBuffers() {
  if (auto r = enter("RemoveAllBuffers")) return *r;
  std::lock_guard l(mu_);
  for (auto* b : buffers_) b->Release();
  buffers_.clear();
  return win::S_OK;
}

win::HRESULT Sample::getTotalLength(win::DWORD* n) {
  if (auto r = enter("GetTotalLength")) return *r;
  if (!n) return win::E_POINTER;
  std::lock_guard l(mu_);
  win::DWORD total = 0;
  // Sums the bytes in use, not the capacities: buffers holding 100 and 50 bytes give 150. A sample
  // without buffers gives 0 and S_OK.
  for (auto* b : buffers_) total += b->length;
  *n = total;
  return win::S_OK;
}

// Each def also checks at compile time that the implementation matches the declared signature. The
// encoder has no creation function in this list; it is registered as a COM class, with
// NewH264Encoder as the maker for its CLSID.
void registerMF(Table& t) {
  def<&MFStartupImpl>(t, win::mfplat::MFStartup);
  def<&MFCreateMediaTypeImpl>(t, win::mfplat::MFCreateMediaType);
  def<&MFCreateSampleImpl>(t, win::mfplat::MFCreateSample);
  def<&MFCreateMemoryBufferImpl>(t, win::mfplat::MFCreateMemoryBuffer);
  RegisterComClass(kCLSIDH264Encoder, NewH264Encoder);
}

// Only the encoder has state to reset here. Media types, samples and buffers belong to whoever
// holds references to them and are not touched.
void resetMF() {
  resetH264Encoder();
}

}  // namespace winsim::detail
