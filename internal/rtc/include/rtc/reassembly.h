// Data-channel messages put back together from the parts the SCTP stack
// hands over, per stream, with a bound on a message's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace rtc {

class MessageReassembly {
 public:
  explicit MessageReassembly(size_t maxMessage) : max_(maxMessage) {}

  // Adds the next part of the stream's current message; last marks its end.
  // Returns the whole message at its end. A message that grows past the
  // bound is dropped whole: its parts up to and including the last one are
  // discarded, so that its tail never passes for a message of its own.
  std::optional<std::vector<uint8_t>> Add(uint16_t sid, std::span<const uint8_t> part, bool last) {
    auto& s = streams_[sid];
    if (!s.dropping && s.buf.size() + part.size() > max_) {
      s.dropping = true;
      std::vector<uint8_t>().swap(s.buf);
    }
    if (s.dropping) {
      if (last) streams_.erase(sid);
      return std::nullopt;
    }
    s.buf.insert(s.buf.end(), part.begin(), part.end());
    if (!last) return std::nullopt;
    std::vector<uint8_t> msg = std::move(s.buf);
    streams_.erase(sid);
    return msg;
  }

  // Streams with a message in progress (or being dropped).
  size_t Pending() const { return streams_.size(); }

 private:
  struct stream {
    std::vector<uint8_t> buf;
    bool dropping = false;
  };
  size_t max_;
  std::map<uint16_t, stream> streams_;
};

}  // namespace rtc
