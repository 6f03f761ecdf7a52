// COM objects called through their method tables by the methods' positions,
// without a COM framework. An object is a pointer to a pointer to its table;
// every method takes the object as its first argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "win/types.h"

namespace win {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; i++)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data4) == 8);

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The automation VARIANT as the 64-bit ABI lays it out: the type tag, three
// reserved words, then a 16-byte union (ulVal for VT_UI4 at offset 8).
struct VARIANT {
  uint16_t vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    uint32_t ulVal;
    uint64_t ullVal;
    void* byref;
    uint8_t raw[16];
  };
};
static_assert(sizeof(VARIANT) == 24);
static_assert(offsetof(VARIANT, ulVal) == 8);
inline constexpr uint16_t VT_UI4 = 19;

// Positions of the IUnknown methods, first in every COM method table.
inline constexpr size_t kQueryInterface = 0;
inline constexpr size_t kAddRef = 1;
inline constexpr size_t kRelease = 2;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);

// Calls the method at the given position of the object's table:
// mcall(obj, 3, a, b) is obj->lpVtbl[3](obj, a, b). R defaults to HRESULT.
template <class R = HRESULT, class... A>
R mcall(void* obj, size_t position, A... args) {
  using Fn = R (*)(void*, A...);
  void* const* table = *static_cast<void* const* const*>(obj);
  return reinterpret_cast<Fn>(table[position])(obj, args...);
}

// IUnknown::Release of an object that may be null; returns the new count.
inline uint32_t release(void* obj) {
  if (!obj) return 0;
  return mcall<uint32_t>(obj, kRelease);
}

}  // namespace win
