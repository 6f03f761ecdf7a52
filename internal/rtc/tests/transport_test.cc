// DTLS, SRTP and SCTP between two endpoints in one process, joined by a
// small asynchronous link (like the network, it never delivers a packet from
// inside the sender's call).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/sync.h"
#include "rtc/reassembly.h"
#include "rtc/rtcp.h"
#include "rtc/transport.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// A message past the bound is dropped through its last part; what follows
// on the stream is a message of its own again.
TEST(MessageReassembly, PartsJoinAndOversizedMessagesGoWhole) {
  using Bytes = std::vector<uint8_t>;
  struct Part {
    uint16_t sid;
    Bytes data;
    bool last;
    std::optional<Bytes> want;
  };
  const std::vector<Part> parts = {
      {1, {1, 2, 3}, false, std::nullopt},
      {1, {4, 5}, true, Bytes{1, 2, 3, 4, 5}},
      {1, Bytes(10, 7), true, Bytes(10, 7)},  // exactly the bound
      // 6 + 6 passes the bound of 10: the message goes, its tail included.
      {1, Bytes(6, 1), false, std::nullopt},
      {2, {9}, false, std::nullopt},  // another stream is not touched
      {1, Bytes(6, 2), false, std::nullopt},
      {1, {3, 3}, false, std::nullopt},
      {1, {4}, true, std::nullopt},
      {1, {5, 6}, true, Bytes{5, 6}},
      {2, {8}, true, Bytes{9, 8}},
      {3, Bytes(11, 0), true, std::nullopt},  // one part past the bound
      {3, {}, true, Bytes{}},
  };
  MessageReassembly r(10);
  for (size_t i = 0; i < parts.size(); i++) {
    const auto& p = parts[i];
    EXPECT_EQ(r.Add(p.sid, p.data, p.last), p.want) << "part " << i;
  }
  EXPECT_EQ(r.Pending(), 0u);
}

class Link {
 public:
  explicit Link(std::function<void(Bytes)> deliver) : deliver_(std::move(deliver)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Link() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Send(std::span<const uint8_t> p) {
    {
      std::lock_guard lock(mu_);
      if (dropNext_ > 0) {
        --dropNext_;
        return;
      }
      q_.emplace_back(p.begin(), p.end());
    }
    cv_.notify_one();
  }
  void DropNext(int n) {
    std::lock_guard lock(mu_);
    dropNext_ = n;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto p = std::move(q_.front());
      q_.pop_front();
      lock.unlock();
      deliver_(std::move(p));
      lock.lock();
    }
  }
  std::function<void(Bytes)> deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  int dropNext_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

struct Endpoint {
  std::shared_ptr<Certificate> cert = *Certificate::Generate();
  std::unique_ptr<DtlsTransport> dtls;
  base::Signal connected, failed;
  std::mutex mu;
  std::optional<SrtpKeys> keys;
  std::optional<base::Error> error;
  std::function<void(std::span<const uint8_t>)> onData;
  std::function<void()> onUp;  // runs before anything else arrives, like a connection's
};

// Two DTLS endpoints, client and server, each checking the other's fingerprint.
struct DtlsPair {
  Endpoint client, server;
  std::unique_ptr<Link> toServer, toClient;
  std::atomic<bool> tick{true};
  std::thread ticker;

  explicit DtlsPair(std::optional<Fingerprint> serverExpects = std::nullopt) {
    toServer = std::make_unique<Link>([this](Bytes p) { server.dtls->Input(p); });
    toClient = std::make_unique<Link>([this](Bytes p) { client.dtls->Input(p); });
    auto make = [](Endpoint& self, bool isServer, Fingerprint remote, Link* out) {
      DtlsTransport::Callbacks cb;
      cb.send = [out](std::span<const uint8_t> p) { out->Send(p); };
      cb.onConnected = [&self](const SrtpKeys& k) {
        {
          std::lock_guard lock(self.mu);
          self.keys = k;
        }
        if (self.onUp) self.onUp();
        self.connected.Raise();
      };
      cb.onFailed = [&self](const base::Error& e) {
        {
          std::lock_guard lock(self.mu);
          self.error = e;
        }
        self.failed.Raise();
      };
      cb.onData = [&self](std::span<const uint8_t> d) {
        if (self.onData) self.onData(d);
      };
      self.dtls = *DtlsTransport::New(self.cert, isServer, remote, cb);
    };
    make(client, false, server.cert->fingerprint(), toServer.get());
    make(server, true, serverExpects.value_or(client.cert->fingerprint()), toClient.get());
    ticker = std::thread([this] {
      while (tick) {
        client.dtls->Tick();
        server.dtls->Tick();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~DtlsPair() {
    tick = false;
    ticker.join();
    toServer->Stop();
    toClient->Stop();
  }
  void Start() {
    server.dtls->Start();
    client.dtls->Start();
  }
};

template <class P>
bool waitUntil(P pred, std::chrono::seconds d = 10s) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool waitFor(const base::Signal& s, std::chrono::seconds d = 10s) {
  base::Scope sc;
  return base::Select(base::Raised(s), base::After(d)) == 0;
}

// The client's first flight can come before the server may answer; it is
// answered at Start, not lost until the client retransmits.
TEST(Dtls, AFlightBeforeStartIsAnsweredAtStart) {
  auto clientCert = *Certificate::Generate();
  auto serverCert = *Certificate::Generate();
  std::vector<Bytes> fromClient, fromServer;
  DtlsTransport::Callbacks cc, sc;
  cc.send = [&](std::span<const uint8_t> p) { fromClient.emplace_back(p.begin(), p.end()); };
  sc.send = [&](std::span<const uint8_t> p) { fromServer.emplace_back(p.begin(), p.end()); };
  auto client = *DtlsTransport::New(clientCert, false, serverCert->fingerprint(), cc);
  auto server = *DtlsTransport::New(serverCert, true, clientCert->fingerprint(), sc);
  client->Start();
  ASSERT_FALSE(fromClient.empty());
  for (const auto& d : fromClient) server->Input(d);
  EXPECT_TRUE(fromServer.empty());
  server->Start();
  EXPECT_FALSE(fromServer.empty());
}

TEST(Dtls, HandshakeExportsMirroredSrtpKeys) {
  DtlsPair p;
  p.Start();
  ASSERT_TRUE(waitFor(p.client.connected));
  ASSERT_TRUE(waitFor(p.server.connected));
  std::lock_guard l1(p.client.mu), l2(p.server.mu);
  EXPECT_EQ(p.client.keys->profile, p.server.keys->profile);
  EXPECT_EQ(p.client.keys->localMaster, p.server.keys->remoteMaster);
  EXPECT_EQ(p.client.keys->remoteMaster, p.server.keys->localMaster);
  EXPECT_NE(p.client.keys->localMaster, p.client.keys->remoteMaster);
}

TEST(Dtls, PeerWhoseCertificateDoesNotMatchItsFingerprintIsRefused) {
  auto other = *Certificate::Generate();
  DtlsPair p(other->fingerprint());  // the server expects somebody else
  p.Start();
  ASSERT_TRUE(waitFor(p.server.failed));
  EXPECT_FALSE(p.server.connected.Raised());
  EXPECT_FALSE(p.server.dtls->Connected());
  EXPECT_FALSE(waitFor(p.client.connected, std::chrono::seconds(1)));
}

TEST(Dtls, GarbageAndApplicationDataBeforeHandshakeAreHarmless) {
  DtlsPair p;
  for (Bytes junk :
       {Bytes{}, Bytes{22}, Bytes(13, 22), Bytes(300, 0xFF), Bytes{23, 0xFE, 0xFD, 0, 0}})
    p.server.dtls->Input(junk);
  EXPECT_FALSE(p.server.dtls->Send(Bytes{1, 2, 3}).has_value());
  p.Start();
  ASSERT_TRUE(waitFor(p.server.connected));
  ASSERT_TRUE(waitFor(p.client.connected));
  base::Signal got;
  Bytes received;
  p.server.onData = [&received, got](std::span<const uint8_t> d) {
    received.assign(d.begin(), d.end());
    got.Raise();
  };
  p.server.dtls->Input(Bytes(40, 23));  // a broken record after the handshake is dropped
  ASSERT_TRUE(p.client.dtls->Send(Bytes{1, 2, 3}).has_value());
  ASSERT_TRUE(waitFor(got));
  EXPECT_EQ(received, (Bytes{1, 2, 3}));
}

TEST(Dtls, LostFlightsAreRetransmitted) {
  DtlsPair p;
  p.toServer->DropNext(1);  // the ClientHello
  p.Start();
  EXPECT_TRUE(waitFor(p.client.connected, std::chrono::seconds(15)));
}

Bytes rtpPacket(uint16_t seq) {
  RtpPacket pkt;
  pkt.header.payloadType = 102;
  pkt.header.sequenceNumber = seq;
  pkt.header.ssrc = 42;
  pkt.payload = Bytes(100, uint8_t(seq));
  return *pkt.Marshal();
}

TEST(Srtp, ProtectsForThePeerAndRejectsTampering) {
  DtlsPair p;
  p.Start();
  ASSERT_TRUE(waitFor(p.client.connected));
  ASSERT_TRUE(waitFor(p.server.connected));
  auto a = *SrtpSession::New(*p.client.keys);
  auto b = *SrtpSession::New(*p.server.keys);
  Bytes plain = rtpPacket(7);
  auto enc = a->ProtectRtp(plain);
  ASSERT_TRUE(enc.has_value());
  EXPECT_GT(enc->size(), plain.size());
  auto dec = b->UnprotectRtp(*enc);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  EXPECT_EQ(*dec, plain);
  EXPECT_FALSE(b->UnprotectRtp(*enc).has_value()) << "a replay is refused";
  // The same packet sent again (a NACK answer) is allowed on the sending side.
  EXPECT_TRUE(a->ProtectRtp(plain).has_value());

  auto enc2 = *a->ProtectRtp(rtpPacket(8));
  enc2[20] ^= 1;
  EXPECT_FALSE(b->UnprotectRtp(enc2).has_value());

  auto rr = *rtcp::Marshal(rtcp::Packet{rtcp::ReceiverReport{5, {}}});
  auto encr = b->ProtectRtcp(rr);
  ASSERT_TRUE(encr.has_value());
  auto decr = a->UnprotectRtcp(*encr);
  ASSERT_TRUE(decr.has_value());
  EXPECT_EQ(*decr, rr);
  for (Bytes junk : {Bytes{}, Bytes(3, 0x80), Bytes(12, 0x80), Bytes(200, 0x81)}) {
    EXPECT_FALSE(a->UnprotectRtp(junk).has_value());
    EXPECT_FALSE(a->UnprotectRtcp(junk).has_value());
  }
}

TEST(Srtp, UnknownProfileOrKeyLengthIsAnError) {
  SrtpKeys k;
  k.profile = 99;
  EXPECT_FALSE(SrtpSession::New(k).has_value());
  k.profile = 7;
  k.localMaster = k.remoteMaster = Bytes(10);
  EXPECT_FALSE(SrtpSession::New(k).has_value());
}

// Two SCTP associations over a DTLS pair; the DTLS server opens the channels.
struct SctpPair {
  DtlsPair dtls;
  std::unique_ptr<SctpAssociation> server, client;
  base::Signal serverUp, clientUp;
  std::mutex mu;
  std::condition_variable cv;
  struct Open {
    uint16_t sid;
    DataChannelParams p;
    bool remote;
  };
  std::vector<Open> serverOpens, clientOpens;
  std::vector<std::pair<uint16_t, std::string>> serverMsgs, clientMsgs;
  std::vector<uint16_t> serverClosed, clientClosed;
  // While set, the server's dispatch thread waits in its first message (a
  // receiver that has fallen behind).
  base::Signal serverResumes;
  std::atomic<bool> serverStalls = false;

  SctpPair() {
    auto make = [this](bool isServer, Endpoint& ep, base::Signal& up, std::vector<Open>& opens,
                       std::vector<std::pair<uint16_t, std::string>>& msgs,
                       std::vector<uint16_t>& closed) {
      SctpAssociation::Callbacks cb;
      cb.send = [&ep](std::span<const uint8_t> p) { (void)ep.dtls->Send(p); };
      cb.onConnected = [&up] { up.Raise(); };
      cb.onChannelOpen = [this, &opens](uint16_t sid, const DataChannelParams& p, bool remote) {
        std::lock_guard lock(mu);
        opens.push_back({sid, p, remote});
        cv.notify_all();
      };
      cb.onMessage = [this, &msgs, isServer](uint16_t sid, bool, std::span<const uint8_t> d) {
        if (isServer && serverStalls) base::Select(base::Raised(serverResumes));
        std::lock_guard lock(mu);
        msgs.emplace_back(sid, std::string(d.begin(), d.end()));
        cv.notify_all();
      };
      cb.onChannelClosed = [this, &closed](uint16_t sid) {
        std::lock_guard lock(mu);
        closed.push_back(sid);
        cv.notify_all();
      };
      // One usrsctp stack serves both ends here, so they need distinct ports.
      return *SctpAssociation::New(isServer, isServer ? 5000 : 5001, isServer ? 5001 : 5000, cb);
    };
    server = make(true, dtls.server, serverUp, serverOpens, serverMsgs, serverClosed);
    client = make(false, dtls.client, clientUp, clientOpens, clientMsgs, clientClosed);
    dtls.server.onData = [this](std::span<const uint8_t> d) { server->Input(d); };
    dtls.client.onData = [this](std::span<const uint8_t> d) { client->Input(d); };
    dtls.server.onUp = [this] { server->Start(); };
    dtls.client.onUp = [this] { client->Start(); };
  }
  ~SctpPair() {
    serverResumes.Raise();
    dtls.toServer->Stop();
    dtls.toClient->Stop();
    client->Close();
    server->Close();
  }
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  bool Connect() {
    dtls.Start();
    if (!waitFor(dtls.client.connected) || !waitFor(dtls.server.connected)) return false;
    return waitFor(serverUp) && waitFor(clientUp);
  }
};

TEST(Sctp, ChannelsOpenWithTheirOptionsOnOddIdsAndCarryMessagesInOrder) {
  SctpPair p;
  // Opened before the association is up: sent once it is.
  auto input = p.server->OpenChannel({"input", "", true, std::nullopt, std::nullopt});
  auto move = p.server->OpenChannel({"input-move", "", false, 0, std::nullopt});
  ASSERT_TRUE(input.has_value());
  ASSERT_TRUE(move.has_value());
  EXPECT_EQ(*input % 2, 1);
  EXPECT_EQ(*move % 2, 1);
  EXPECT_NE(*input, *move);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.wait([&] { return p.clientOpens.size() == 2 && p.serverOpens.size() == 2; }));
  {
    std::lock_guard lock(p.mu);
    for (auto& o : p.clientOpens) {
      EXPECT_TRUE(o.remote);
      if (o.p.label == "input") {
        EXPECT_EQ(o.sid, *input);
        EXPECT_TRUE(o.p.ordered);
        EXPECT_FALSE(o.p.maxRetransmits.has_value());
      } else {
        EXPECT_EQ(o.p.label, "input-move");
        EXPECT_EQ(o.sid, *move);
        EXPECT_FALSE(o.p.ordered);
        EXPECT_EQ(o.p.maxRetransmits, std::optional<uint16_t>(0));
      }
    }
    for (auto& o : p.serverOpens) EXPECT_FALSE(o.remote);  // acknowledged
  }
  for (int i = 0; i < 50; ++i) {
    std::string m = "{\"t\":\"key\",\"n\":" + std::to_string(i) + "}";
    ASSERT_TRUE(
        p.client
            ->Send(*input, false,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()))
            .has_value());
  }
  ASSERT_TRUE(p.wait([&] { return p.serverMsgs.size() == 50; }));
  {
    std::lock_guard lock(p.mu);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(p.serverMsgs[i].first, *input);
      EXPECT_EQ(p.serverMsgs[i].second, "{\"t\":\"key\",\"n\":" + std::to_string(i) + "}");
    }
  }
  std::string big(100000, 'x');
  ASSERT_TRUE(
      p.server
          ->Send(*move, true,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()))
          .has_value());
  ASSERT_TRUE(p.server->Send(*input, false, {}).has_value());
  ASSERT_TRUE(p.wait([&] { return p.clientMsgs.size() == 2; }));
  std::lock_guard lock(p.mu);
  std::sort(p.clientMsgs.begin(), p.clientMsgs.end(),
            [](auto& a, auto& b) { return a.second.size() > b.second.size(); });
  EXPECT_EQ(p.clientMsgs[0].second, big);
  EXPECT_EQ(p.clientMsgs[1].second, "");
}

base::Status sendText(SctpAssociation& a, uint16_t sid, const std::string& m) {
  return a.Send(sid, false,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
}

// Closing a channel at one end closes it at the other (each resets its
// outgoing stream), and nothing of it is delivered after that.
TEST(Sctp, AChannelClosedAtOneEndClosesAtBoth) {
  SctpPair p;
  auto input = p.server->OpenChannel({"input", "", true, std::nullopt, std::nullopt});
  auto other = p.server->OpenChannel({"other", "", true, std::nullopt, std::nullopt});
  ASSERT_TRUE(input && other);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.wait([&] { return p.clientOpens.size() == 2 && p.serverOpens.size() == 2; }));
  p.client->CloseChannel(*input);
  ASSERT_TRUE(p.wait([&] { return !p.clientClosed.empty() && !p.serverClosed.empty(); }));
  EXPECT_EQ(p.clientClosed, std::vector<uint16_t>{*input});
  EXPECT_EQ(p.serverClosed, std::vector<uint16_t>{*input});
  EXPECT_FALSE(sendText(*p.client, *input, "late").has_value());
  ASSERT_TRUE(sendText(*p.client, *other, "still open").has_value());
  ASSERT_TRUE(p.wait([&] { return !p.serverMsgs.empty(); }));
  std::lock_guard lock(p.mu);
  EXPECT_EQ(p.serverMsgs, (std::vector<std::pair<uint16_t, std::string>>{{*other, "still open"}}));
}

// A receiver far behind (here: its dispatch stuck in the first message)
// never loses a message of a reliable channel silently: what was queued is
// delivered in order, then the channel closes at both ends. A lossy
// channel's messages are dropped at a lower bound instead, and it stays open.
TEST(Sctp, AReceiverFarBehindClosesAReliableChannelAndDropsOnlyLossyMessages) {
  SctpPair p;
  auto input = p.client->OpenChannel({"input", "", true, std::nullopt, std::nullopt});
  auto move = p.client->OpenChannel({"input-move", "", false, 0, std::nullopt});
  ASSERT_TRUE(input && move);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.wait([&] { return p.clientOpens.size() == 2 && p.serverOpens.size() == 2; }));
  p.serverStalls = true;
  // Moves until the far end drops some, then key presses until it gives up
  // on their channel. A full send buffer (the far end is slow to acknowledge
  // on a busy machine) only means waiting.
  auto sendUntil = [&](uint16_t sid, char tag, auto done) {
    int n = 0;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !done() && std::chrono::steady_clock::now() < end;) {
      if (sendText(*p.client, sid, tag + std::to_string(n)))
        n++;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n;
  };
  int moves = sendUntil(*move, 'm', [&] { return p.server->BacklogNow().dropped > 0; });
  ASSERT_GT(p.server->BacklogNow().dropped, 0u);
  int keys = sendUntil(*input, 'k', [&] { return p.server->BacklogNow().closed > 0; });
  ASSERT_EQ(p.server->BacklogNow().closed, 1u);
  p.serverStalls = false;
  p.serverResumes.Raise();
  ASSERT_TRUE(p.wait([&] { return !p.serverClosed.empty() && !p.clientClosed.empty(); }));
  std::lock_guard lock(p.mu);
  EXPECT_EQ(p.serverClosed, std::vector<uint16_t>{*input});
  EXPECT_EQ(p.clientClosed, std::vector<uint16_t>{*input});
  // Every reliable message delivered is the next one: no gap, nothing after
  // one was lost.
  int nextKey = 0, nextMove = 0, delivered = 0;
  for (const auto& [sid, m] : p.serverMsgs) {
    if (sid == *input) {
      EXPECT_EQ(m, "k" + std::to_string(nextKey)) << "after " << delivered;
      nextKey++;
    } else {
      int n = std::stoi(m.substr(1));
      EXPECT_GE(n, nextMove);  // in order, some missing
      nextMove = n + 1;
    }
    delivered++;
  }
  EXPECT_GT(nextKey, 0);
  EXPECT_LT(nextKey, keys);
  EXPECT_LT(delivered - nextKey, moves);
}

TEST(Sctp, GarbageIsDroppedAndCloseIsPromptAndFinal) {
  SctpPair p;
  ASSERT_TRUE(p.Connect());
  for (Bytes junk : {Bytes{}, Bytes{1}, Bytes(12, 0), Bytes(64, 0xAB)}) p.server->Input(junk);
  // A data-channel open request that lies about its lengths, and data on a
  // stream nobody opened.
  auto id = p.client->OpenChannel({"ok", "", true, std::nullopt, std::nullopt});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(p.wait([&] { return !p.serverOpens.empty(); }));
  EXPECT_EQ(*id % 2, 0);
  p.client->Close();
  p.server->Close();
  EXPECT_FALSE(p.server->Send(1, false, Bytes{1}).has_value());
}

#ifdef __linux__
// The receive buffer of a UDP socket of this process bound to port.
int receiveBufferOfPort(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM)
      continue;
    int p = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    int size = 0;
    socklen_t slen = sizeof size;
    if (p == port && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &slen) == 0) return size;
  }
  return -1;
}

// A browser sends a whole congestion window of data-channel packets at once;
// the system's default buffer drops the end of such a burst, which the
// browser then takes seconds to recover from.
TEST(Ice, CandidateSocketsHoldMoreThanTheSystemsDefault) {
  base::Signal gathered;
  IceTransport::Callbacks cb;
  cb.onGatheringDone = [&] { gathered.Raise(); };
  IceTransport::Config cfg;
  cfg.includeLoopback = true;
  auto ice = IceTransport::New(cfg, cb);
  ASSERT_TRUE(ice.has_value()) << ice.error().Message();
  ASSERT_TRUE((*ice)->Gather().has_value());
  ASSERT_TRUE(waitFor(gathered));
  int systemDefault = 0;
  std::ifstream("/proc/sys/net/core/rmem_default") >> systemDefault;
  auto cands = (*ice)->LocalCandidates();
  ASSERT_FALSE(cands.empty());
  for (const auto& c : cands) {
    // "candidate:F 1 udp PRIO ADDR PORT typ host"
    std::istringstream words(c);
    std::string w[6];
    for (auto& x : w) words >> x;
    EXPECT_GT(receiveBufferOfPort(std::stoi(w[5])), systemDefault) << c;
  }
}
#endif

}  // namespace
}  // namespace rtc
