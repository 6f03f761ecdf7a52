// Packetize, protect and send 1080p30 H.264 at 3 Mbit/s: the CPU that one
// second of media costs on the sending path (stage chain with transport-wide
// numbers, NACK history, reports and statistics; SRTP; a UDP socket on
// loopback). Prints one line per SRTP profile.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string_view>

#include "rtc/codecs.h"
#include "rtc/interceptor.h"
#include "rtc/stages.h"
#include "rtc/transport.h"

namespace {

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// An access unit of the given size: SPS/PPS/IDR for key frames, else a slice.
rtc::Bytes accessUnit(size_t size, bool key, std::mt19937& rng) {
  rtc::Bytes au;
  auto nal = [&](uint8_t header, size_t n) {
    au.insert(au.end(), {0, 0, 0, 1, header});
    for (size_t i = 1; i < n; ++i) au.push_back(uint8_t(rng() | 0x01));  // no start codes
  };
  if (key) {
    nal(0x67, 12);
    nal(0x68, 4);
    nal(0x65, size);
  } else {
    nal(0x41, size);
  }
  return au;
}

}  // namespace

// An argument "--quick" sends one second instead of twenty: enough to show
// that the path still runs, not to measure it.
int main(int argc, char** argv) {
  const int kSeconds = argc > 1 && std::string_view(argv[1]) == "--quick" ? 1 : 20;
  constexpr int kFps = 30;
  constexpr int64_t kBitrate = 3000000;
  std::mt19937 rng(7);
  // Two seconds between key frames; key frames four times the average frame.
  std::vector<rtc::Bytes> frames;
  size_t avg = kBitrate / 8 / kFps;
  for (int i = 0; i < kFps * 2; ++i)
    frames.push_back(accessUnit(i == 0 ? avg * 4 : avg * 56 / 59, i == 0, rng));

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard; nobody listens, the kernel drops it
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  for (int profile : {7, 1}) {
    rtc::SrtpKeys keys;
    keys.profile = profile;
    size_t len = profile == 7 ? 28 : 30;
    keys.localMaster = keys.remoteMaster = rtc::Bytes(len, 0x42);
    auto srtp = std::move(*rtc::SrtpSession::New(keys));
    size_t bytes = 0, packets = 0;
    auto transport = rtc::MakeRtpWriter([&](const rtc::RtpHeader& h, std::span<const uint8_t> p,
                                            rtc::Attributes&) -> base::Result<size_t> {
      rtc::Bytes pkt;
      pkt.reserve(h.MarshalSize() + p.size() + 16);
      (void)h.MarshalTo(pkt);
      pkt.insert(pkt.end(), p.begin(), p.end());
      auto prot = srtp->ProtectRtp(pkt);
      if (!prot) return base::Fail(prot.error());
      sendto(sock, prot->data(), prot->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      bytes += prot->size();
      ++packets;
      return pkt.size();
    });
    rtc::InterceptorRegistry reg;
    reg.Add(rtc::NewTransportCCWriterFactory());
    reg.Add(rtc::NewNackResponderFactory());
    reg.Add(rtc::NewSenderReportFactory());
    reg.Add(std::make_shared<rtc::StatsFactory>());
    auto chain = *reg.Build("bench");
    rtc::StreamInfo info;
    info.ssrc = 1234;
    info.clockRate = 90000;
    info.rtpHeaderExtensions = {{std::string(rtc::kTransportCCURI), 1}};
    info.rtcpFeedback = {{"nack", ""}};
    auto writer = chain->BindLocalStream(info, transport);
    rtc::H264Packetizer packetizer;
    uint16_t seq = 0;
    double start = cpuSeconds();
    auto wall = std::chrono::steady_clock::now();
    for (int f = 0; f < kSeconds * kFps; ++f) {
      for (auto& payload :
           [&] { return packetizer.Packetize(frames[f % frames.size()], 1100); }()) {
        rtc::RtpHeader h;
        h.payloadType = 102;
        h.sequenceNumber = seq++;
        h.timestamp = uint32_t(f * 3000);
        h.ssrc = 1234;
        rtc::Attributes a;
        (void)writer->Write(h, payload, a);
      }
    }
    double cpu = cpuSeconds() - start;
    double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    chain->Close();
    std::printf(
        "%s: %d s of 1080p30 at %.1f Mbit/s: %zu packets, %.1f MB on the wire; "
        "CPU %.2f ms per second of media (%.3f%% of one core), wall %.2f s\n",
        profile == 7 ? "AES-128-GCM" : "AES-128-CM-SHA1-80", kSeconds, kBitrate / 1e6, packets,
        double(bytes) / 1e6, cpu * 1000 / kSeconds, cpu * 100 / kSeconds, wallS);
  }
  close(sock);
  return 0;
}
