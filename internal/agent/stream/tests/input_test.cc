#include "stream/input.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace agent::stream {
namespace {

protocol::Input move(uint32_t src, uint32_t seq) {
  protocol::Input in;
  in.T = "move";
  in.Src = src;
  in.Seq = seq;
  return in;
}

TEST(MoveFilter, Sequences) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> moves;  // (src, seq)
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"older move dropped", {{7, 1}, {7, 3}, {7, 2}}, {true, true, false}},
      {"repeat dropped", {{7, 3}, {7, 3}}, {true, false}},
      {"sources take turns",
       {{7, 5}, {9, 1}, {7, 6}, {9, 2}, {9, 2}},
       {true, true, true, true, false}},
      {"no sequence always passes", {{7, 5}, {7, 0}, {7, 0}, {7, 4}}, {true, true, true, false}},
      {"first move of source 0", {{0, 5}, {0, 5}}, {true, false}},
      {"no wrap-around", {{1, 4294967295u}, {1, 1}, {2, 1}}, {true, false, true}},
  };
  for (const auto& c : cases) {
    moveFilter f;
    std::vector<bool> got;
    for (auto [src, seq] : c.moves) got.push_back(f.accept(move(src, seq)));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(InputHandler, DecodesFiltersAndPassesOn) {
  std::vector<protocol::Input> seen;
  inputHandler h([&](const protocol::Input& in) { seen.push_back(in); });
  auto send = [&](const std::string& text) {
    h.onMessage(true, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  send(R"({"t":"move","x":0.5,"y":0.25,"s":3,"k":7})");
  send(R"({"t":"move","x":0.1,"s":2,"k":7})");  // stale: dropped
  send(R"({"t":"down","b":0,"s":1,"k":7})");    // not a move: never filtered
  send("no es json");                           // dropped
  send(R"({"t":"key","code":5})");              // wrong type: dropped
  send(R"({"t":"key","code":"KeyA","d":true})");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].X, 0.5);
  EXPECT_EQ(seen[1].T, "down");
  EXPECT_EQ(seen[2].Code, "KeyA");
  EXPECT_TRUE(seen[2].Down);

  inputHandler none(nullptr);
  none.onMessage(true, {});  // nothing to call, nothing decoded
}

// The lossy channel may lose or reorder what it carries: a key or a button
// taken from it could stay down. Moves are all it is good for; everything
// else must come on "input".
TEST(InputHandler, TheMoveChannelCarriesMovesOnly) {
  std::vector<std::string> seen;
  inputHandler h([&](const protocol::Input& in) { seen.push_back(in.T); });
  for (std::string text : {R"({"t":"key","code":"Enter","d":true})", R"({"t":"down","b":0})",
                           R"({"t":"up","b":2})", R"({"t":"wheel","dy":3})",
                           R"({"t":"move","x":0.5,"s":1,"k":7})", R"({"t":"key","code":"Enter"})"})
    h.onMove(true, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(seen, std::vector<std::string>{"move"});
}

// Both channels run the filter at once, offering the same moves: no move is
// accepted twice, and the newest is accepted once.
TEST(MoveFilter, ConcurrentChannels) {
  constexpr uint32_t kMoves = 20000;
  moveFilter f;
  std::vector<std::atomic<int>> acceptedTimes(kMoves + 1);
  auto channel = [&] {
    for (uint32_t s = 1; s <= kMoves; s++) {
      if (f.accept(move(1, s))) acceptedTimes[s]++;
    }
  };
  std::thread a(channel), b(channel);
  a.join();
  b.join();
  for (uint32_t s = 1; s <= kMoves; s++) ASSERT_LE(acceptedTimes[s].load(), 1) << s;
  EXPECT_EQ(acceptedTimes[kMoves].load(), 1);
}

}  // namespace
}  // namespace agent::stream
