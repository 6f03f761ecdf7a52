// The simulated Media Foundation objects, shared by the plain functions
// (mf.cc) and the H.264 encoder transform (mfencoder.cc).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/com.h"
#include "winsim/com.h"

namespace winsim::detail {

// "{6CA50344-051A-4DED-9779-A43305165E35}" at compile time.
constexpr win::GUID parseGuid(const char* s) {
  auto hex = [](char c) -> uint32_t {
    return c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
           : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                  : static_cast<uint32_t>(c - 'a' + 10);
  };
  auto num = [&](int at, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; i++) v = v << 4 | hex(s[at + i]);
    return v;
  };
  win::GUID g{};
  g.Data1 = num(1, 8);
  g.Data2 = static_cast<uint16_t>(num(10, 4));
  g.Data3 = static_cast<uint16_t>(num(15, 4));
  g.Data4[0] = static_cast<uint8_t>(num(20, 2));
  g.Data4[1] = static_cast<uint8_t>(num(22, 2));
  for (int i = 0; i < 6; i++) g.Data4[2 + i] = static_cast<uint8_t>(num(25 + 2 * i, 2));
  return g;
}

inline constexpr win::GUID kIIDMFAttributes = parseGuid("{2CD2D921-C447-44A7-A13C-4ADABFC247E3}");
inline constexpr win::GUID kIIDMFMediaType = parseGuid("{44AE0FA8-EA31-4109-8D2E-4CAE4997C555}");
// MF_MT_MAJOR_TYPE, the attribute that says audio or video.
inline constexpr win::GUID kMajorType = parseGuid("{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}");
inline constexpr win::GUID kIIDMFSample = parseGuid("{C40A00F2-B93A-4D80-AE8C-5A1C634F58E4}");
inline constexpr win::GUID kIIDMFMediaBuffer = parseGuid("{045FA593-8799-42B8-BC8D-8968C6453507}");

struct GuidLess {
  bool operator()(const win::GUID& a, const win::GUID& b) const {
    return std::memcmp(&a, &b, sizeof a) < 0;
  }
};

// A memory buffer of fixed capacity (IMFMediaBuffer).
class MemoryBuffer : public ComObject {
 public:
  explicit MemoryBuffer(uint32_t maxLength);

  std::mutex mu;
  // maxLength bytes, not cleared, as Windows hands them out.
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t maxLength = 0;
  uint32_t length = 0;
  int32_t locks = 0;

 private:
  win::HRESULT lock(uint8_t** ptr, win::DWORD* maxLength, win::DWORD* current);
  win::HRESULT unlock();
  win::HRESULT getCurrentLength(win::DWORD* n);
  win::HRESULT setCurrentLength(win::DWORD n);
  win::HRESULT getMaxLength(win::DWORD* n);
};

// The attribute store of IMFAttributes, the first 30 methods after IUnknown
// of media types and samples; the UINT32, UINT64 and GUID kinds.
class Attributes : public ComObject {
 public:
  struct Value {
    enum Kind { U32, U64, Guid } kind;
    uint64_t u = 0;
    win::GUID g{};
  };
  std::optional<Value> Get(const win::GUID& key);

 protected:
  // iface names the methods for winsim::Calls and winsim::Fail
  // ("IMFMediaType"); more: the interface's own methods after the store's.
  Attributes(const char* iface, std::vector<void*> more, std::vector<win::GUID> iids);
  std::optional<win::HRESULT> enter(const char* method);
  const char* iface_;

 private:
  win::HRESULT getUINT32(const win::GUID* key, uint32_t* v);
  win::HRESULT getUINT64(const win::GUID* key, uint64_t* v);
  win::HRESULT getGUID(const win::GUID* key, win::GUID* v);
  win::HRESULT deleteItem(const win::GUID* key);
  win::HRESULT deleteAllItems();
  win::HRESULT setUINT32(const win::GUID* key, uint32_t v);
  win::HRESULT setUINT64(const win::GUID* key, uint64_t v);
  win::HRESULT setGUID(const win::GUID* key, const win::GUID* v);
  win::HRESULT getCount(uint32_t* n);
  win::HRESULT set(const char* method, const win::GUID* key, Value v);

  std::mutex mu_;
  std::map<win::GUID, Value, GuidLess> items_;
};

class MediaType : public Attributes {
 public:
  MediaType();

 private:
  win::HRESULT getMajorType(win::GUID* g);
};

class Sample : public Attributes {
 public:
  Sample();
  ~Sample() override;

  // The sample's buffers (references held by the sample).
  std::vector<MemoryBuffer*> Buffers();
  std::optional<int64_t> time, duration;

 private:
  win::HRESULT getSampleFlags(win::DWORD* f);
  win::HRESULT setSampleFlags(win::DWORD f);
  win::HRESULT getSampleTime(int64_t* t);
  win::HRESULT setSampleTime(int64_t t);
  win::HRESULT getSampleDuration(int64_t* d);
  win::HRESULT setSampleDuration(int64_t d);
  win::HRESULT getBufferCount(win::DWORD* n);
  win::HRESULT getBufferByIndex(win::DWORD i, void** out);
  win::HRESULT convertToContiguousBuffer(void** out);
  win::HRESULT addBuffer(void* buffer);
  win::HRESULT removeBufferByIndex(win::DWORD i);
  win::HRESULT removeAllBuffers();
  win::HRESULT getTotalLength(win::DWORD* n);

  std::mutex mu_;
  std::vector<MemoryBuffer*> buffers_;
  win::DWORD flags_ = 0;
};

// A method table slot the agent never uses: the position is right, the
// method reports E_NOTIMPL.
void* notImplemented();

inline constexpr win::GUID kCLSIDH264Encoder = parseGuid("{6CA50344-051A-4DED-9779-A43305165E35}");
// A new H.264 encoder transform answering iid (IMFTransform or IUnknown).
win::HRESULT NewH264Encoder(const win::GUID& iid, void** out);
void resetH264Encoder();

}  // namespace winsim::detail
