// The development server's hub with scripted agents and technicians.
#include "hub.h"

#include <gtest/gtest.h>

namespace signalserver {
namespace {

using namespace std::chrono_literals;

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    wsock::Server::Options o;
    o.host = "127.0.0.1";
    o.onConn = [this](wsock::Conn& c, const std::string& path) { hub_.Serve(c, path); };
    server_ = std::move(*wsock::Server::Listen(o));
  }
  ~HubTest() override { server_->Stop(); }

  std::unique_ptr<wsock::Conn> Dial(const std::string& path) {
    auto c = wsock::Dial(scope_, "ws://127.0.0.1:" + std::to_string(server_->Port()) + path);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  // The next message's type and data; "" when the connection ended.
  std::pair<std::string, std::string> Next(wsock::Conn& c) {
    base::Scope limit = scope_.Child();
    base::Tasks timer;
    timer.Go([limit] {
      if (!limit.WaitFor(10s)) limit.Cancel();
    });
    auto text = c.Read(limit);
    limit.Cancel();
    if (!text) return {"", ""};
    auto env = protocol::ReadEnvelope(*text);
    return env ? std::pair{env->Type, env->Data.text} : std::pair{std::string("?"), *text};
  }
  std::string NextType(wsock::Conn& c) { return Next(c).first; }
  void Send(wsock::Conn& c, const std::string& text) { ASSERT_TRUE(c.Write(scope_, text)); }

  std::unique_ptr<wsock::Conn> Agent(const std::string& offer) {
    auto a = Dial("/ws/agent");
    Send(*a, R"({"type":"register","data":{"name":"PC","os":"windows"}})");
    EXPECT_EQ(NextType(*a), "registered");
    Send(*a, R"({"type":"offer","data":{"sdp":{"type":"offer","sdp":")" + offer + R"("}}})");
    return a;
  }
  // A technician's join as far as the agent's question; returns the request id.
  std::string Ask(wsock::Conn& agent, wsock::Conn& tech, const std::string& name) {
    Send(tech, R"({"type":"join","data":{"code":"111111","name":")" + name + R"(","role":"view"}})");
    EXPECT_EQ(NextType(tech), "waiting");
    auto [type, data] = Next(agent);
    EXPECT_EQ(type, "accessRequest");
    auto id = data.substr(data.find("\"requestId\":\"") + 13);
    return id.substr(0, id.find('"'));
  }
  void Accept(wsock::Conn& agent, const std::string& id) {
    Send(agent, R"({"type":"accessResponse","data":{"requestId":")" + id + R"(","accept":true}})");
  }

  base::Scope scope_;
  Hub hub_{Config{{}, "111111"}};
  std::unique_ptr<wsock::Server> server_;
};

// One agent connection carries one call: once its technician has left, the
// next one waits while the agent comes back with a fresh offer.
TEST_F(HubTest, ATechnicianAfterTheCallEndedGetsAFreshOffer) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  Accept(*agent, Ask(*agent, *ana, "Ana"));
  EXPECT_EQ(NextType(*ana), "accepted");
  auto offer = Next(*ana);
  EXPECT_EQ(offer.first, "offer");
  EXPECT_NE(offer.second.find("uno"), std::string::npos);
  EXPECT_EQ(NextType(*agent), "participants");

  ana->CloseNow();
  // The agent stays connected and hears that nobody watches.
  auto nobody = Next(*agent);
  EXPECT_EQ(nobody.first, "participants");
  EXPECT_EQ(nobody.second.find("controller"), std::string::npos) << nobody.second;
  EXPECT_NE(nobody.second.find(R"("viewers":[])"), std::string::npos) << nobody.second;

  auto eva = Dial("/ws/tech");
  Send(*eva, R"({"type":"join","data":{"code":"111111","name":"Eva","role":"view"}})");
  EXPECT_EQ(NextType(*eva), "waiting");
  EXPECT_EQ(NextType(*agent), "");  // ended, so that it comes back

  auto again = Agent("dos");
  auto [type, data] = Next(*again);
  ASSERT_EQ(type, "accessRequest");
  EXPECT_NE(data.find("\"techName\":\"Eva\""), std::string::npos) << data;
  auto id = data.substr(data.find("\"requestId\":\"") + 13);
  Accept(*again, id.substr(0, id.find('"')));
  EXPECT_EQ(NextType(*eva), "accepted");
  auto fresh = Next(*eva);
  EXPECT_EQ(fresh.first, "offer");
  EXPECT_NE(fresh.second.find("dos"), std::string::npos) << fresh.second;
}

// The technician learns its own id (to find itself in "participants") and
// why the assistance ended: the user ended it, or the agent went away.
TEST_F(HubTest, TheTechnicianKnowsItselfAndWhyItEnded) {
  for (bool byUser : {true, false}) {
    auto agent = Agent("uno");
    auto ana = Dial("/ws/tech");
    Accept(*agent, Ask(*agent, *ana, "Ana"));
    auto [type, accepted] = Next(*ana);
    ASSERT_EQ(type, "accepted");
    auto id = accepted.substr(accepted.find(R"("id":")") + 6);
    id = id.substr(0, id.find('"'));
    EXPECT_FALSE(id.empty()) << accepted;
    EXPECT_EQ(NextType(*ana), "offer");
    auto participants = Next(*ana);
    EXPECT_NE(participants.second.find(R"("viewers":[{"id":")" + id + R"(","name":"Ana"}])"),
              std::string::npos)
        << participants.second;

    if (byUser) {
      Send(*agent, R"({"type":"endSession","data":{}})");
    } else {
      agent->CloseNow();
    }
    auto ended = Next(*ana);
    EXPECT_EQ(ended.first, "ended");
    EXPECT_EQ(ended.second, byUser ? R"({"reason":"user"})" : R"({"reason":"agent"})");
    EXPECT_EQ(NextType(*ana), "");
  }
}

}  // namespace
}  // namespace signalserver
