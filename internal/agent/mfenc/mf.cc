/*
 * Starts Media Foundation once per process and builds the media types, samples and memory buffers
 * used with it, with errors that name the failing call. bufferSample goes through filledSample,
 * which joins a new sample to a locked buffer and lets a callback write the bytes; readSample
 * makes the opposite trip into a vector. Each COM pointer goes into a Ref as soon as its call
 * returns, so early returns need no release of their own. The creating functions do not call
 * startMF, so the caller has to.
 */
#include "mfenc/mf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sync.h"
#include "win/api.h"
#include "win/error.h"

namespace agent::mfenc {

using win::HRESULT;

std::optional<win::GUID> parseGuid(std::string_view s) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  // Each byte takes two steps of i, one here and one at the end of the body. The dashes sit after
  // 8, 12, 16 and 20 digits, so no digit pair straddles one and the 32 digits fill exactly 16
  // bytes.
  for (size_t i = 1; i < 37; i++) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i++;
  }
  win::GUID g{};
  // The text puts the most significant digits first, so the integer fields are assembled by
  // shifts: 6C A5 03 44 becomes 0x6CA50344. Data4 is a byte array and keeps the order of the text.
  g.Data1 =
      uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

// Turns parseGuid's empty result into an abort, so callers have no error to check.
win::GUID guid(std::string_view text) {
  auto g = parseGuid(text);
  if (!g) {
    std::fprintf(stderr, "mfenc: GUID inválido %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *g;
}

base::Status startMF() {
  // Holds the first outcome for the life of the process, a failure included: after one failed
  // MFStartup, later calls return the same error without trying again.
  static base::OnceValue<base::Status> outcome;
  return outcome.Get([]() -> base::Status {
    // An apartment set up earlier on this thread does not matter.
    win::ole32::CoInitializeEx(nullptr, win::ole32::COINIT_MULTITHREADED);
    // The apartment must outlive this thread: a replacement encoder on the
    // capture thread, or a later session, creates its objects elsewhere.
    // Other threads then belong to it implicitly.
    void* cookie = nullptr;
    HRESULT usage = win::ole32::CoIncrementMTAUsage(&cookie);
    if (!win::Succeeded(usage)) return base::Fail(win::HResultError("CoIncrementMTAUsage", usage));
    HRESULT hr = win::mfplat::MFStartup(win::mfplat::MF_VERSION, win::mfplat::MFSTARTUP_FULL);
    if (!win::Succeeded(hr)) return base::Fail(win::HResultError("MFStartup", hr));
    return {};
  });
}

base::Result<Ref> createMediaType() {
  void* p = nullptr;
  HRESULT hr = win::mfplat::MFCreateMediaType(&p);
  Ref r(p);  // released on failure too, should a failing call hand one out
  // A null pointer counts as a failure even when hr reports success.
  if (!win::Succeeded(hr) || !p) return base::Fail(win::HResultError("MFCreateMediaType", hr));
  return r;
}

base::Result<Ref> createSample() {
  void* p = nullptr;
  HRESULT hr = win::mfplat::MFCreateSample(&p);
  Ref r(p);
  if (!win::Succeeded(hr) || !p) return base::Fail(win::HResultError("MFCreateSample", hr));
  return r;
}

base::Result<Ref> createMemoryBuffer(uint32_t size) {
  void* p = nullptr;
  HRESULT hr = win::mfplat::MFCreateMemoryBuffer(size, &p);
  Ref r(p);
  if (!win::Succeeded(hr) || !p) return base::Fail(win::HResultError("MFCreateMemoryBuffer", hr));
  return r;
}

// fill runs at most once, between Lock and Unlock, and its pointer is good only during that call.
// It has to write all size bytes, because size becomes the buffer's length whatever fill did.
base::Result<Ref> filledSample(uint32_t size, const std::function<void(uint8_t*)>& fill) {
  auto sample = createSample();
  if (!sample) return sample;
  auto buffer = createMemoryBuffer(size);
  if (!buffer) return base::Fail(buffer.error());
  uint8_t* data = nullptr;
  win::DWORD maxLength = 0, current = 0;
  HRESULT hr = win::mcall(buffer->get(), pos::Lock, &data, &maxLength, &current);
  if (!win::Succeeded(hr)) return base::Fail(win::HResultError("Buffer.Lock", hr));
  // The lock is already held here, so this exit has to undo it. For size 0 a null pointer is
  // accepted, since nothing gets written.
  if (size > 0 && (!data || maxLength < size)) {
    win::mcall(buffer->get(), pos::Unlock);
    return base::Fail(base::Errorf("Buffer.Lock: {} bytes, {} wanted", maxLength, size));
  }
  if (size > 0) fill(data);
  win::mcall(buffer->get(), pos::Unlock);
  // A new memory buffer has a current length of 0; without this the sample would read back as
  // empty.
  win::mcall(buffer->get(), pos::SetCurrentLength, size);
  win::mcall(sample->get(), pos::AddBuffer, buffer->get());
  return sample;
}

base::Result<Ref> bufferSample(std::span<const uint8_t> frame) {
  return filledSample(static_cast<uint32_t>(frame.size()),
                      [&](uint8_t* data) { std::memcpy(data, frame.data(), frame.size()); });
}

// Returns a copy, so the result stays valid after the buffer is unlocked and released.
base::Result<std::vector<uint8_t>> readSample(void* sample) {
  void* p = nullptr;
  HRESULT hr = win::mcall(sample, pos::ConvertToContiguousBuffer, &p);
  Ref buffer(p);
  if (!win::Succeeded(hr) || !p)
    return base::Fail(win::HResultError("ConvertToContiguousBuffer", hr));
  uint8_t* data = nullptr;
  win::DWORD maxLength = 0, current = 0;
  hr = win::mcall(buffer.get(), pos::Lock, &data, &maxLength, &current);
  if (!win::Succeeded(hr)) return base::Fail(win::HResultError("Buffer.Lock(out)", hr));
  // A buffer that claims more data than it holds gives what it holds.
  std::vector<uint8_t> out(data ? std::min(current, maxLength) : 0);
  if (!out.empty()) std::memcpy(out.data(), data, out.size());
  win::mcall(buffer.get(), pos::Unlock);
  return out;
}

}  // namespace agent::mfenc
