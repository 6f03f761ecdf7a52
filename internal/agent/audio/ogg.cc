// Ogg pages (RFC 3533) through libogg's page sync, with the stricter rules
// this stream gets: a page that fails its CRC is an error rather than
// something to resynchronise past, and the first page must be Opus's
// identification header (RFC 7845).
#include <ogg/ogg.h>

#include <cstring>
#include <limits>

#include "audio/audio.h"

namespace agent::audio {

namespace {

constexpr long kReadChunk = 64 * 1024;  // libogg counts in long

class oggPages {
 public:
  explicit oggPages(base::Reader& r) : r_(r) { ogg_sync_init(&sync_); }
  ~oggPages() { ogg_sync_clear(&sync_); }
  oggPages(const oggPages&) = delete;
  oggPages& operator=(const oggPages&) = delete;

  // The next page, valid until the next call.
  base::Status next(const base::Scope& scope, ogg_page& page) {
    for (;;) {
      const unsigned char* at = sync_.data + sync_.returned;
      long left = sync_.fill - sync_.returned;
      bool pattern = left >= 4 && std::memcmp(at, "OggS", 4) == 0;
      long got = ogg_sync_pageseek(&sync_, &page);
      if (got > 0) {
        if (ogg_page_version(&page) != 0)
          return base::Fail(base::Error("ogg: versión de página desconocida"));
        return {};
      }
      if (got < 0) {
        // libogg would skip on to the next capture pattern; a damaged
        // page is not something to play past here.
        return base::Fail(base::Error(pattern ? "ogg: la suma de control de la página no coincide"
                                              : "ogg: falta el patrón de captura de página"));
      }
      char* buf = ogg_sync_buffer(&sync_, kReadChunk);
      if (!buf) return base::Fail(base::Error("ogg: sin memoria"));
      auto n = r_.Read(scope, std::span(reinterpret_cast<uint8_t*>(buf), kReadChunk));
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        if (sync_.fill > sync_.returned) return base::Fail(base::Error("ogg: página incompleta"));
        return base::Fail(base::EndOfStream());
      }
      ogg_sync_wrote(&sync_, static_cast<long>(*n));
    }
  }

 private:
  base::Reader& r_;
  ogg_sync_state sync_;
};

base::Duration granuleDuration(uint64_t samples) {
  // 48,000 samples a second; whole nanoseconds, rounded towards zero.
  double ns = static_cast<double>(samples) * 1e9 / 48000.0;
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return base::Duration::max();
  return base::Duration(static_cast<int64_t>(ns));
}

}  // namespace

base::Error readOpus(const base::Scope& scope, base::Reader& out,
                     const base::Queue<Sample>& packets) {
  auto stopped = [&] { return scope.Err().value_or(base::Scope::Canceled()); };
  // A stream cut short by the scope's end reads as that end, not as damage.
  auto failed = [&](base::Error e) { return scope.Done() ? stopped() : e; };

  oggPages pages(out);
  ogg_page page;
  if (auto st = pages.next(scope, page); !st) return failed(st.error());
  if (!ogg_page_bos(&page) || page.body_len < 8 || std::memcmp(page.body, "OpusHead", 8) != 0)
    return base::Error("ogg: la primera página no es la cabecera OpusHead");

  uint64_t previous = 0;
  while (!scope.Done()) {
    if (auto st = pages.next(scope, page); !st) return failed(st.error());
    auto granule = static_cast<uint64_t>(ogg_page_granulepos(&page));
    if (granule == 0) continue;  // OpusTags
    // A page that completes no packet; ffmpeg does not write them with one
    // packet per page, and its bytes alone would not decode.
    if (granule == std::numeric_limits<uint64_t>::max()) continue;
    Sample s;
    s.data.assign(page.body, page.body + page.body_len);
    s.duration = granuleDuration(granule - previous);
    if (!packets.Put(scope, std::move(s))) break;
    previous = granule;
  }
  return stopped();
}

}  // namespace agent::audio
