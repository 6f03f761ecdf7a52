// A hub behind a real WebSocket server on loopback, with scripted agents and
// technicians. A client may pose as coming from another address
// ("?from=10.0.0.2" on its path), so that limits per address can be tried
// from one machine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub.h"

namespace signalserver::testing {

using namespace std::chrono_literals;

// A connection that reports another client address.
class FromAddress : public wsock::Conn {
 public:
  FromAddress(wsock::Conn& c, std::string addr) : c_(c), addr_(std::move(addr)) {}
  base::Result<std::string> Read(const base::Scope& s) override { return c_.Read(s); }
  base::Status Write(const base::Scope& s, std::string_view t) override { return c_.Write(s, t); }
  bool Send(std::string text) override { return c_.Send(std::move(text)); }
  base::Status Flush(const base::Scope& s) override { return c_.Flush(s); }
  void Finish() override { c_.Finish(); }
  void SetReadLimit(size_t n) override { c_.SetReadLimit(n); }
  void Close(uint16_t code, std::string_view reason) override { c_.Close(code, reason); }
  void CloseNow() override { c_.CloseNow(); }
  std::optional<uint16_t> CloseCode() const override { return c_.CloseCode(); }
  std::string RemoteAddress() const override { return addr_ + ":40000"; }

 private:
  wsock::Conn& c_;
  std::string addr_;
};

// Limits wide enough that the tests' many technicians from one machine are
// never throttled, unless a test narrows one.
inline Config TestConfig() {
  Config c;
  c.firstCode = "111111";
  c.limits.failedJoinsPerAddress = {1000, 1ms};
  c.limits.failedJoinsPerNetwork = {1000, 1ms};
  c.limits.pendingPerAddress = 100;
  return c;
}

class HubTest : public ::testing::Test {
 protected:
  ~HubTest() override {
    if (server_) server_->Stop();
  }

  void Start(Config cfg = TestConfig(), wsock::Server::Options o = {}) {
    hub_ = std::make_unique<Hub>(std::move(cfg));  // on 127.0.0.1 unless o says otherwise
    o.onConn = [this](wsock::Conn& c, const std::string& path) {
      auto from = path.find("from=");
      if (from == std::string::npos) return hub_->Serve(c, path);
      FromAddress f(c, path.substr(from + 5));
      hub_->Serve(f, path);
    };
    server_ = std::move(*wsock::Server::Listen(o));
  }
  std::string URL(const std::string& path) {
    if (!server_) Start();
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  std::unique_ptr<wsock::Conn> Dial(const std::string& path, const std::string& from = "") {
    auto c = wsock::Dial(scope_, URL(path + (from.empty() ? "" : "?from=" + from)));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  // The next message's type and data; "" when the connection ended,
  // "timeout" when nothing came in time (the connection is then dropped).
  std::pair<std::string, std::string> Next(wsock::Conn& c, std::chrono::seconds limit = 20s) {
    base::Scope s = scope_.Child();
    base::Tasks timer;
    std::atomic<bool> late = false;
    timer.Go([s, limit, &late] {
      if (!s.WaitFor(limit)) {
        late = true;
        s.Cancel();
      }
    });
    auto text = c.Read(s);
    s.Cancel();
    timer.Wait();
    if (!text) return {late ? "timeout" : "", ""};
    auto env = protocol::ReadEnvelope(*text);
    return env ? std::pair{env->Type, env->Data.text} : std::pair{std::string("?"), *text};
  }
  std::string NextType(wsock::Conn& c) { return Next(c).first; }
  // Whether the connection ends (rather than the time limit passing),
  // skipping whatever comes before.
  bool UntilClosed(wsock::Conn& c) {
    for (;;) {
      auto t = NextType(c);
      if (t.empty()) return true;
      if (t == "timeout") return false;
    }
  }
  // The data of the next message of a type, skipping others; none when the
  // connection ends first.
  std::optional<std::string> Until(wsock::Conn& c, const std::string& type) {
    for (;;) {
      auto [t, data] = Next(c);
      if (t == type) return data;
      if (t.empty() || t == "timeout") return std::nullopt;
    }
  }
  void Send(wsock::Conn& c, const std::string& text) { ASSERT_TRUE(c.Write(scope_, text)); }

  // The DTLS fingerprint in the scripted agents' offers: one agent process
  // keeps one certificate, so it offers the same one on every connection.
  static constexpr const char* kFingerprint =
      "4A:1F:0C:93:5E:7B:22:D8:61:AF:09:3C:B4:E2:77:10:5D:C8:3A:F6:91:0B:4E:27:"
      "8C:D3:65:1A:F0:B9:42:7E";

  // An agent connection that has registered (and sent nothing else); its
  // code goes to code_.
  std::unique_ptr<wsock::Conn> Register(const std::string& from = "",
                                        const std::string& name = "PC") {
    auto a = Dial("/ws/agent", from);
    Send(*a, R"({"type":"register","data":{"name":")" + name + R"(","os":"windows"}})");
    auto [type, data] = Next(*a);
    EXPECT_EQ(type, "registered") << data;
    code_ = Field(data, "code");
    return a;
  }
  // The agent's offer: the label's text (for telling offers apart), then
  // the fingerprint line (none when empty).
  void Offer(wsock::Conn& agent, const std::string& label,
             const std::string& fingerprint = kFingerprint) {
    std::string sdp = label;
    if (!fingerprint.empty()) sdp += "\\r\\na=fingerprint:sha-256 " + fingerprint + "\\r\\n";
    Send(agent, R"({"type":"offer","data":{"sdp":{"type":"offer","sdp":")" + sdp + R"("}}})");
  }
  std::unique_ptr<wsock::Conn> Agent(const std::string& offer, const std::string& from = "",
                                     const std::string& name = "PC",
                                     const std::string& fingerprint = kFingerprint) {
    auto a = Register(from, name);
    Offer(*a, offer, fingerprint);
    return a;
  }
  void Join(wsock::Conn& tech, const std::string& name, const std::string& role,
            const std::string& code = "111111") {
    Send(tech, R"({"type":"join","data":{"code":")" + code + R"(","name":")" + name +
                   R"(","role":")" + role + R"("}})");
  }
  // A technician's join as far as the agent's question; returns the request id.
  std::string Ask(wsock::Conn& agent, wsock::Conn& tech, const std::string& name,
                  const std::string& role = "view", const std::string& code = "111111") {
    Join(tech, name, role, code);
    EXPECT_EQ(NextType(tech), "waiting");
    auto [type, data] = Next(agent);
    EXPECT_EQ(type, "accessRequest") << data;
    return Field(data, "requestId");
  }
  void Answer(wsock::Conn& agent, const std::string& id, bool accept = true) {
    Send(agent, R"({"type":"accessResponse","data":{"requestId":")" + id + R"(","accept":)" +
                    (accept ? "true" : "false") + "}}");
  }
  void Accept(wsock::Conn& agent, const std::string& id) { Answer(agent, id, true); }
  // Joins and is let in; returns the technician's id.
  std::string Admit(wsock::Conn& agent, wsock::Conn& tech, const std::string& name,
                    const std::string& role) {
    Accept(agent, Ask(agent, tech, name, role));
    auto [type, data] = Next(tech);
    EXPECT_EQ(type, "accepted") << data;
    return Field(data, "id");
  }

  // Joins, is let in and takes the call; returns the technician's id.
  std::string AdmitHolder(wsock::Conn& agent, wsock::Conn& tech, const std::string& name,
                          const std::string& role) {
    auto id = Admit(agent, tech, name, role);
    EXPECT_EQ(NextType(tech), "offer");
    EXPECT_EQ(NextType(agent), "participants");
    return id;
  }

  // The technician is told why (the error's code) and cut off, and the
  // agent's question for it (request) is withdrawn.
  void ExpectCutOffAndWithdrawn(wsock::Conn& tech, wsock::Conn& agent, const std::string& why,
                                const std::string& request) {
    auto [type, data] = Next(tech);
    EXPECT_EQ(type, "error");
    EXPECT_EQ(Field(data, "code"), why) << data;
    EXPECT_FALSE(Field(data, "message").empty()) << data;
    EXPECT_EQ(NextType(tech), "");
    auto [cancel, ref] = Next(agent);
    EXPECT_EQ(cancel, "accessCancel");
    EXPECT_EQ(Field(ref, "requestId"), request);
  }

  // The text value of a key in a JSON object's text (first occurrence).
  static std::string Field(const std::string& json, const std::string& key) {
    auto v = base::json::Parse(json);
    if (!v || !v->is_object() || !v->contains(key) || !(*v)[key].is_string()) return "";
    return (*v)[key].get<std::string>();
  }

  base::Scope scope_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<wsock::Server> server_;
  std::string code_;  // of the last agent registered
};

}  // namespace signalserver::testing
