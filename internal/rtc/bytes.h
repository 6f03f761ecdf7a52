// Big-endian helpers shared by the packet code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtc {

inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
// The top eight bits of v are dropped, so v must be below 2^24.
inline void put24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}
// There is no bounds check: the caller must know that off + 2 is within d.size().
inline uint16_t get16(std::span<const uint8_t> d, size_t off) {
  return uint16_t(d[off] << 8 | d[off + 1]);
}
inline uint32_t get24(std::span<const uint8_t> d, size_t off) {
  return uint32_t(d[off]) << 16 | uint32_t(d[off + 1]) << 8 | d[off + 2];
}
inline uint32_t get32(std::span<const uint8_t> d, size_t off) {
  return uint32_t(get16(d, off)) << 16 | get16(d, off + 2);
}
// Overwrites two bytes that out already holds and does not grow it, so off + 2 must be within its
// size.
inline void set16(std::vector<uint8_t>& out, size_t off, uint16_t v) {
  out[off] = uint8_t(v >> 8);
  out[off + 1] = uint8_t(v);
}

}  // namespace rtc
