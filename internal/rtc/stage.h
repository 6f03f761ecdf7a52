// What the stages have in common: watching what passes through a reader or
// writer, and handing out one stage per connection.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "rtc/interceptor.h"

namespace rtc {

// Reads through the inner reader and hands the parse to f; a compound that
// does not parse is passed on untouched.
template <class F>
std::shared_ptr<RtcpReader> WatchRtcp(std::shared_ptr<RtcpReader> inner, F f) {
  return MakeRtcpReader([inner, f](std::span<uint8_t> buf, Attributes& a) -> base::Result<size_t> {
    auto n = inner->Read(buf, a);
    if (!n) return n;
    auto pkts = a.RtcpPackets(buf.first(*n));
    if (pkts) f(**pkts);
    return n;
  });
}

// Reads through the inner reader and hands f the header and size of every
// packet whose header parses.
template <class F>
std::shared_ptr<RtpReader> WatchRtp(std::shared_ptr<RtpReader> inner, F f) {
  return MakeRtpReader([inner, f](std::span<uint8_t> buf, Attributes& a) -> base::Result<size_t> {
    auto n = inner->Read(buf, a);
    if (!n) return n;
    size_t hl = 0;
    auto h = RtpHeader::Unmarshal(buf.first(*n), &hl);
    if (h) f(*h, *n);
    return n;
  });
}

// Shows f every packet before the inner writer sends it.
template <class F>
std::shared_ptr<RtpWriter> WatchRtpWrites(std::shared_ptr<RtpWriter> inner, F f) {
  return MakeRtpWriter([inner, f](const RtpHeader& h, std::span<const uint8_t> p,
                                  Attributes& a) -> base::Result<size_t> {
    f(h, p);
    return inner->Write(h, p, a);
  });
}

// A factory that makes a new Stage from the same arguments for every
// connection.
template <class Stage, class... Args>
std::shared_ptr<InterceptorFactory> FactoryOf(Args... args) {
  return MakeFactory([args = std::make_tuple(std::move(args)...)](
                         const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::apply([](const auto&... a) { return std::make_shared<Stage>(a...); }, args);
  });
}

}  // namespace rtc
