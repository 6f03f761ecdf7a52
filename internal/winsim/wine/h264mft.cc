// An in-process COM server for Wine, which has no H.264 encoder transform:
// registered under CLSID_CMSH264EncoderMFT in a test Wine prefix, it serves
// the simulated Windows' transform (x264) over Wine's own Media Foundation
// objects, so that the real agent.exe grabs, encodes and streams under Wine.
#include "mfobjects.h"
#include "win/com.h"

namespace winsim {

// Nothing here counts calls or injects faults.
std::optional<win::HRESULT> ComObject::Enter(const char*) {
  return std::nullopt;
}

}  // namespace winsim

namespace {

using win::HRESULT;
using winsim::detail::parseGuid;

constexpr win::GUID kIIDClassFactory = parseGuid("{00000001-0000-0000-C000-000000000046}");
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);

class Factory : public winsim::ComObject {
 public:
  Factory()
      : ComObject({Method<&Factory::createInstance>(), Method<&Factory::lockServer>()},
                  {kIIDClassFactory}) {}

 private:
  HRESULT createInstance(void* outer, const win::GUID* iid, void** out) {
    if (!out || !iid) return win::E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return winsim::detail::NewH264Encoder(*iid, out);
  }
  HRESULT lockServer(win::BOOL) { return win::S_OK; }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT
    DllGetClassObject(const win::GUID* clsid, const win::GUID* iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!clsid || !iid) return win::E_INVALIDARG;
  if (*clsid != winsim::detail::kCLSIDH264Encoder) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new Factory;
  HRESULT hr = win::mcall(factory->Ptr(), 0, iid, out);  // QueryInterface
  factory->Release();
  return hr;
}

// The test prefix keeps the DLL loaded for the life of the process.
extern "C" __declspec(dllexport) HRESULT DllCanUnloadNow() {
  return win::S_FALSE;
}
