// The chain of packet stages of one connection. A factory gives each
// connection one stage; the stage wraps the writers and readers of that
// connection's streams. Stages wrap each other in the order in which their
// factories were registered: the first registered is innermost, so on the way
// out the stage registered last sees a packet first and the first one sees it
// right before the transport.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace rtc {

// Travels with a packet through the chain. For RTCP it keeps the parse of the
// bytes, so stages further along do not parse them again.
class Attributes {
 public:
  // Parses data once; later calls return the same packets (or the same error).
  base::Result<const std::vector<rtcp::Packet>*> RtcpPackets(std::span<const uint8_t> data);
  std::map<std::string, std::any> values;

 private:
  std::optional<base::Result<std::vector<rtcp::Packet>>> rtcp_;
};

// What a stage learns about one stream when it is bound.
struct StreamInfo {
  std::string id;
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  std::string mimeType;
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<HeaderExtension> rtpHeaderExtensions;  // negotiated
  std::vector<RtcpFeedback> rtcpFeedback;            // negotiated
};

class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  // Returns the bytes written (header plus payload).
  virtual base::Result<size_t> Write(const RtpHeader& header, std::span<const uint8_t> payload,
                                     Attributes& attrs) = 0;
};
class RtpReader {
 public:
  virtual ~RtpReader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) = 0;
};
class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  virtual base::Result<size_t> Write(const std::vector<rtcp::Packet>& packets,
                                     Attributes& attrs) = 0;
};
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  // Reads one compound packet into buf; attrs may come back holding its parse.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) = 0;
};

// Function-backed writers and readers, handy for stages and tests.
template <class F>
class RtpWriterFunc : public RtpWriter {
 public:
  explicit RtpWriterFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Write(const RtpHeader& h, std::span<const uint8_t> p,
                             Attributes& a) override {
    return f_(h, p, a);
  }

 private:
  F f_;
};
template <class F>
std::shared_ptr<RtpWriter> MakeRtpWriter(F f) {
  return std::make_shared<RtpWriterFunc<F>>(std::move(f));
}
template <class F>
class RtcpReaderFunc : public RtcpReader {
 public:
  explicit RtcpReaderFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return f_(b, a); }

 private:
  F f_;
};
template <class F>
std::shared_ptr<RtcpReader> MakeRtcpReader(F f) {
  return std::make_shared<RtcpReaderFunc<F>>(std::move(f));
}
template <class F>
class RtcpWriterFunc : public RtcpWriter {
 public:
  explicit RtcpWriterFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Write(const std::vector<rtcp::Packet>& p, Attributes& a) override {
    return f_(p, a);
  }

 private:
  F f_;
};
template <class F>
std::shared_ptr<RtcpWriter> MakeRtcpWriter(F f) {
  return std::make_shared<RtcpWriterFunc<F>>(std::move(f));
}
template <class F>
class RtpReaderFunc : public RtpReader {
 public:
  explicit RtpReaderFunc(F f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return f_(b, a); }

 private:
  F f_;
};
template <class F>
std::shared_ptr<RtpReader> MakeRtpReader(F f) {
  return std::make_shared<RtpReaderFunc<F>>(std::move(f));
}

// One stage of one connection. The defaults pass everything through.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> reader) {
    return reader;
  }
  virtual std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> writer) {
    return writer;
  }
  virtual std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo&,
                                                     std::shared_ptr<RtpWriter> writer) {
    return writer;
  }
  virtual void UnbindLocalStream(const StreamInfo&) {}
  virtual std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo&,
                                                      std::shared_ptr<RtpReader> reader) {
    return reader;
  }
  virtual void UnbindRemoteStream(const StreamInfo&) {}
  virtual base::MaybeError Close() { return std::nullopt; }
};

class InterceptorFactory {
 public:
  virtual ~InterceptorFactory() = default;
  // Asked once per connection, with the connection's identifier.
  virtual base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) = 0;
};

// The stages of one connection, applied in registration order.
class Chain : public Interceptor {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> stages) : stages_(std::move(stages)) {}
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  base::MaybeError Close() override;  // closes every stage, returns the first error

 private:
  std::vector<std::shared_ptr<Interceptor>> stages_;
};

// The ordered list of factories from which each connection's chain is built.
class InterceptorRegistry {
 public:
  void Add(std::shared_ptr<InterceptorFactory> factory);
  base::Result<std::shared_ptr<Chain>> Build(const std::string& id) const;
  size_t Size() const { return factories_.size(); }

 private:
  std::vector<std::shared_ptr<InterceptorFactory>> factories_;
};

// A factory that hands out the same kind of stage with a function.
template <class F>
class FactoryFunc : public InterceptorFactory {
 public:
  explicit FactoryFunc(F f) : f_(std::move(f)) {}
  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) override {
    return f_(id);
  }

 private:
  F f_;
};
template <class F>
std::shared_ptr<InterceptorFactory> MakeFactory(F f) {
  return std::make_shared<FactoryFunc<F>>(std::move(f));
}

}  // namespace rtc
